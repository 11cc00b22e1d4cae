// Spanish messages.
export default {
  common: {
    loading: 'Cargando…',
    not_found: 'Página no encontrada',
    go_home: 'Volver al inicio',
    language: 'Idioma',
    theme_dark: 'Tema oscuro',
    theme_light: 'Tema claro',
    open_menu: 'Abrir menú',
    close_menu: 'Cerrar menú',
  },
  authentication: {
    title: 'Iniciar sesión',
    user: 'Usuario',
    password: 'Contraseña',
    password_hint: 'La contraseña se cambia en el archivo de configuración.',
    error: 'Usuario o contraseña incorrectos',
    sign_in: 'Entrar',
  },
  menu: {
    status: 'Estado',
    profiles: 'Perfiles',
    streams: 'Transmisiones',
    servers: 'Servidores',
    triggers: 'Disparadores',
    files: 'Archivos',
    settings: 'Ajustes',
    logout: 'Cerrar sesión',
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
