/* ------------------------------------------------------------------ start */

// Deferred scripts run before DOMContentLoaded, so by then product.js has
// filled in Panel.
if (document.readyState === 'complete') start();
else document.addEventListener('DOMContentLoaded', start);
