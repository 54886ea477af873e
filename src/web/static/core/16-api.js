/* ------------------------------------------------------- request wrapper */

async function api(method, path, body, isForm) {
  const opts = { method, credentials: 'same-origin', headers: { 'X-Requested-With': 'panel' } };
  if (body !== undefined && body !== null) {
    if (isForm) {
      opts.body = body;
    } else {
      opts.headers['Content-Type'] = 'application/json';
      opts.body = JSON.stringify(body);
    }
  }
  let res;
  try {
    res = await fetch(path, opts);
  } catch (e) {
    throw new ApiError('Server nicht erreichbar');
  }
  let data = {};
  try {
    const text = await res.text();
    data = text ? JSON.parse(text) : {};
  } catch (e) {
    data = {};
  }
  if (res.status === 401 && path.split('?')[0] !== '/api/login') {
    showLogin();
    throw new ApiError('nicht angemeldet', 401);
  }
  if (res.status < 200 || res.status > 299) {
    // A failing route may still answer null, a list or a bare value.
    const msg = data && typeof data.error === 'string' ? data.error : '';
    throw new ApiError(msg || 'Fehler ' + res.status, res.status);
  }
  // Pages that show figures of other pages' data (a site's tiles, say)
  // follow every change made through the panel.
  if (method !== 'GET') document.dispatchEvent(new CustomEvent('panel-change', { detail: { method, path } }));
  return data;
}

// A form with files sent like api() does, reporting the bytes sent so far
// to onProgress (sent, total): fetch cannot tell an upload's progress.
function apiUpload(path, form, onProgress) {
  return new Promise((resolve, reject) => {
    const x = new XMLHttpRequest();
    x.open('POST', path);
    x.setRequestHeader('X-Requested-With', 'panel');
    x.upload.addEventListener('progress', (e) => {
      if (e.lengthComputable && onProgress) onProgress(e.loaded, e.total);
    });
    x.addEventListener('error', () => reject(new ApiError('Server nicht erreichbar')));
    x.addEventListener('load', () => {
      let data = {};
      try {
        data = x.responseText ? JSON.parse(x.responseText) : {};
      } catch (e) {
        data = {};
      }
      if (x.status === 401) {
        showLogin();
        reject(new ApiError('nicht angemeldet', 401));
        return;
      }
      if (x.status < 200 || x.status > 299) {
        const msg = data && typeof data.error === 'string' ? data.error : '';
        reject(new ApiError(msg || 'Fehler ' + x.status, x.status));
        return;
      }
      document.dispatchEvent(new CustomEvent('panel-change', { detail: { method: 'POST', path } }));
      resolve(data);
    });
    x.send(form);
  });
}
