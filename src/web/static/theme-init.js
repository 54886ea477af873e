// Runs before the first paint so that the edition's accent (set by its
// theme.css as --tz-accent) never flashes in the default colour first.
(function () {
  var root = document.documentElement;
  var accent = getComputedStyle(root).getPropertyValue('--tz-accent').trim();
  root.setAttribute('data-accent', accent || 'blue');
  root.setAttribute('data-theme', 'light');
})();
