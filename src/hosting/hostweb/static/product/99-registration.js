/* ---------------------------------------------------------- registration */

Panel.navProduct = [
  ['HOSTING'],
  ['domains', 'Websites & Domains'],
  ['files', 'Dateimanager'],
  ['sftp', 'FTP / SFTP'],
  ['databases', 'Datenbanken'],
  ['cron', 'Cronjobs'],
];
Panel.settingsPages = ['backups', 'ssl', 'redirects', 'logs', 'php', 'dbserver', 'mail', 'sftpsessions'];
Object.assign(Panel.views, {
  domains: viewDomains,
  domain: viewDomain,
  databases: viewDatabases,
  redirects: viewRedirects,
  sftpsessions: viewSftpSessions,
  ssl: viewSSL,
  cron: viewCron,
  sftp: viewSFTP,
  domainstats: viewDomainStats,
  logs: viewLogs,
  php: viewPHP,
  dbserver: viewDBServer,
  files: viewFiles,
  mail: viewMail,
  backups: viewBackups,
});
Panel.statsSection = hostStatsSection;
Panel.statCard = hostStatCards;
Panel.statusCards = hostStatusCards;
Panel.dashMain = hostDashMain;
Panel.toolTiles = hostToolTiles;
Panel.toolTilesInfo = hostToolTilesInfo;
