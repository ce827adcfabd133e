import { createRouter, createWebHistory, type RouteRecordRaw, type Router, type RouterHistory } from 'vue-router'
import LoginForm from '../components/LoginForm.vue'
import { useUserInfoStore } from '../stores/userInfo'

export const DEFAULT_TITLE = 'Quorix 翻译助手'

export const routes: RouteRecordRaw[] = [
  { path: '/login', name: 'Login', component: LoginForm, meta: { title: '登录 - Quorix翻译助手' } },
  { path: '/home', name: 'Home', component: () => import('../views/HomeView.vue'), meta: { title: '主页 - Quorix翻译助手' } },
  { path: '/main', name: 'Main', component: () => import('../views/MainPage.vue'), meta: { title: '主页 - 翻译' } },
  {
    path: '/subtitle',
    name: 'SubtitleWindow',
    component: () => import('../views/SubtitleWindow.vue'),
    meta: { title: '悬浮字幕' },
  },
  { path: '/', redirect: '/main' },
  { path: '/:pathMatch(.*)*', redirect: '/main' },
]

export function createAppRouter(history: RouterHistory = createWebHistory()): Router {
  const router = createRouter({ history, routes })
  router.beforeEach((to) => {
    const title = to.meta?.title
    document.title = typeof title === 'string' && title !== '' ? title : DEFAULT_TITLE
    if (to.path === '/login' && useUserInfoStore().isLogin) return '/main'
    return true
  })
  return router
}
