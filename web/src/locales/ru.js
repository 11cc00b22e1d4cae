// Russian messages.
export default {
  common: {
    loading: 'Загрузка…',
    not_found: 'Страница не найдена',
    go_home: 'На главную',
    language: 'Язык',
    theme_dark: 'Тёмная тема',
    theme_light: 'Светлая тема',
    open_menu: 'Открыть меню',
    close_menu: 'Закрыть меню',
  },
  authentication: {
    title: 'Вход',
    user: 'Пользователь',
    password: 'Пароль',
    password_hint: 'Пароль меняется в файле конфигурации.',
    error: 'Неверный логин или пароль',
    sign_in: 'Войти',
  },
  menu: {
    status: 'Статус',
    profiles: 'Профили',
    streams: 'Потоки',
    servers: 'Серверы',
    triggers: 'Триггеры',
    files: 'Файлы',
    settings: 'Настройки',
    logout: 'Выйти',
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
