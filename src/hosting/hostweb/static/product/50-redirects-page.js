/* --------------------------------------------------------- redirects page */

function viewRedirects() {
  return domainTool('redirects', 'Weiterleitungen', 'HTTPS, www und einzelne Seiten umleiten', async (site, area) => {
    let det;
    try {
      det = await api('GET', '/api/domains/' + encodeURIComponent(site.name));
    } catch (e) {
      if (area.isConnected) area.innerHTML = errNote(e.message);
      return;
    }
    if (!area.isConnected) return;
    area.innerHTML = '<section class="card pad" data-redir></section>';
    redirectSection($('[data-redir]', area), det.domain || site, det.redirect_codes);
  });
}
