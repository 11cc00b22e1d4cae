// Serbian messages.
export default {
  common: {
    loading: 'Učitavanje…',
    not_found: 'Stranica nije pronađena',
    go_home: 'Nazad na početnu',
    language: 'Jezik',
    theme_dark: 'Tamna tema',
    theme_light: 'Svetla tema',
    open_menu: 'Otvori meni',
    close_menu: 'Zatvori meni',
  },
  authentication: {
    title: 'Prijava',
    user: 'Korisnik',
    password: 'Lozinka',
    password_hint: 'Lozinka se menja u konfiguracionoj datoteci.',
    error: 'Pogrešno korisničko ime ili lozinka',
    sign_in: 'Prijavi se',
  },
  menu: {
    status: 'Status',
    profiles: 'Profili',
    streams: 'Strimovi',
    servers: 'Serveri',
    triggers: 'Okidači',
    files: 'Datoteke',
    settings: 'Podešavanja',
    logout: 'Odjavi se',
  },
  main_status: {},
  profiles: {},
  // The stream table.
  streams: {},

  // The stream editor.
  process: {},

  servers: {},
  triggers: {},
  files: {},
  settings: {},
  // The stream log and its runs.
  log: {},

  // The report of one run.
  report: {},
}
