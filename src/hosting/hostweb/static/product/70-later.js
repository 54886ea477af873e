/* ------------------------------------------ pages of the other areas */

// Pages of the file, mail, PHP and backup areas
// are top-level functions of their own, found by name when routed.
const LATER_VIEWS = {
  files: ['viewFiles', 'Dateimanager'],
  sftp: ['viewSFTP', 'FTP / SFTP'],
  php: ['viewPHP', 'PHP'],
  dbserver: ['viewDBServer', 'Datenbankserver'],
  backups: ['viewBackups', 'Backups'],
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
