/* ------------------------------------------ pages of the other areas */

// Pages of the backup area
// are top-level functions of their own, found by name when routed.
const LATER_VIEWS = {
  backups: ['viewBackups', 'Backups'],
};

function laterView(key) {
  const [fname, title] = LATER_VIEWS[key];
  return () => {
    const fn = globalThis[fname];
    if (typeof fn === 'function') return fn();
    notBuiltPage(key, title);
  };
}
