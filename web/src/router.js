// The UI's route table and its navigation guard. Each route names its
// layout: "default" has the sidebar, "sign" is a bare page with the language
// and theme controls. Routes whose pages are not built yet show the
// not-found page inside their layout.
import { createRouter, createWebHistory } from 'vue-router'
import { closePush } from './lib/push.js'
import { getToken, setNavigator } from './lib/session.js'
import { settingsStore } from './lib/settings.js'

const NotFoundPage = () => import('./pages/NotFoundPage.vue')
const LoginPage = () => import('./pages/LoginPage.vue')
const StreamsPage = () => import('./pages/StreamsPage.vue')

export const routes = [
  { name: 'index', path: '/', component: () => import('./pages/IndexPage.vue'), meta: { layout: 'default' } },
  { name: 'dashboard', path: '/dashboard', component: () => import('./pages/DashboardPage.vue'), meta: { layout: 'sign' } },
  { name: 'login', path: '/login', component: LoginPage, meta: { layout: 'sign' } },
  { name: 'streams', path: '/streams', component: StreamsPage, meta: { layout: 'default' } },
  { name: 'process-id', path: '/process/:id', component: () => import('./pages/ProcessEditPage.vue'), meta: { layout: 'default' } },
  { name: 'log-id', path: '/log/:id', component: () => import('./pages/LogPage.vue'), meta: { layout: 'default' } },
  { name: 'report-actionid', path: '/report/:actionid', component: () => import('./pages/ReportPage.vue'), meta: { layout: 'default' } },
  { name: 'profile', path: '/profile', component: () => import('./pages/ProfileListPage.vue'), meta: { layout: 'default' } },
  { name: 'profile-edit-id', path: '/profile/edit/:id', component: () => import('./pages/ProfileEditPage.vue'), meta: { layout: 'default' } },
  { name: 'server', path: '/server', component: () => import('./pages/ServerListPage.vue'), meta: { layout: 'default' } },
  { name: 'server-id', path: '/server/:id', component: () => import('./pages/ServerEditPage.vue'), meta: { layout: 'default' } },
  { name: 'trigger', path: '/trigger', component: () => import('./pages/TriggerListPage.vue'), meta: { layout: 'default' } },
  { name: 'trigger-id', path: '/trigger/:id', component: () => import('./pages/TriggerEditPage.vue'), meta: { layout: 'default' } },
  { name: 'files', path: '/files', component: () => import('./pages/FilesPage.vue'), meta: { layout: 'default' } },
  { name: 'settings', path: '/settings', component: () => import('./pages/SettingsPage.vue'), meta: { layout: 'default' } },
  { name: 'not-found', path: '/:pathMatch(.*)*', component: NotFoundPage },
]

export function createAppRouter() {
  const router = createRouter({ history: createWebHistory('/'), routes })

  // Without a token the store is emptied and the page's first API call
  // meets 401, which leads to the login; with one, the store is loaded.
  // The login page (and so a logout) ends the push channel.
  router.beforeEach(async (to) => {
    if (to.path === '/login') {
      closePush()
      return true
    }
    if (!getToken()) {
      settingsStore.reset()
      return true
    }
    try {
      await settingsStore.fetchIfNeeded()
    } catch (err) {
      console.error(err)
    }
    return true
  })

  setNavigator((path) => router.push(path))
  return router
}
