/* -------------------------------------------------------------- cron page */

function viewCron() {
  return domainTool('cron', 'Cronjobs', 'Befehle, PHP-Skripte und Web-Aufrufe nach Zeitplan', (site, area) => {
    area.innerHTML = '<section class="card pad"><div class="ch"><div><h2>Cronjobs</h2><div class="muted small" id="crons"></div></div>' +
      '<button type="button" class="sm pri" id="cadd">+ Cronjob</button></div><div id="clist"></div></section>';
    cronSection(site);
  });
}
