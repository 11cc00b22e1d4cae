// English messages: the default language and the fallback of the others.
export default {
  common: {
    loading: 'Loading…',
    not_found: 'Page not found',
    go_home: 'Go back home',
    language: 'Language',
    theme_dark: 'Dark theme',
    theme_light: 'Light theme',
    open_menu: 'Open menu',
    close_menu: 'Close menu',
  },
  authentication: {
    title: 'Sign in',
    user: 'User',
    password: 'Password',
    password_hint: 'The password is changed in the configuration file.',
    error: 'Incorrect login or password',
    sign_in: 'Sign in',
  },
  menu: {
    status: 'Status',
    profiles: 'Profiles',
    streams: 'Streams',
    servers: 'Servers',
    triggers: 'Triggers',
    files: 'Files',
    settings: 'Settings',
    logout: 'Log out',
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
