/* ------------------------------------------ pages of the other areas */

// Pages of the mail area are top-level functions of their own, found by
// name when routed.
const LATER_VIEWS = {
  mail: ['viewMail', 'E-Mail'],
};

function laterView(key) {
  const [fname, title] = LATER_VIEWS[key];
  return () => {
    const fn = globalThis[fname];
    if (typeof fn === 'function') return fn();
    notBuiltPage(key, title);
  };
}
