// The panel's browser application: start-up, routing, sign-in and sign-out, the page shell,
// the update notice, and the two main views (server list and server workspace).
import { errorText, request } from './js/api.js';
import { clear, fill, h, icon, logo } from './js/dom.js';
import { initials } from './js/format.js';
import { CreateDialog } from './js/create-dialog.js';
import { GeneralSettings } from './js/general-settings.js';
import { ListPage } from './js/list-page.js';
import { parsePath } from './js/paths.js';
import { ServerPage } from './js/server-page.js';
import { safeHref } from './js/ansi.js';
import { THEMES, applyTheme, chooseTheme, hasSavedTheme, savedTheme, toast } from './js/ui.js';

const SIGN_TIMEOUT_MS = 15000;
const UPDATE_EVERY_MS = 60 * 60 * 1000;

const app = {
  me: null, // the object of GET /api/me while signed in
  page: null, // the view on screen: a ListPage or a ServerPage
  navigation: 0, // bumped by every navigation; older asynchronous steps give up
  updateTimer: null,
  settings: new GeneralSettings({
    onTheme: (theme) => {
      chooseTheme(theme);
      if (app.me) renderTopbar();
    },
    onSaved: (key, value) => {
      if (key === 'show_ai_assistant') showAssistant(settingOn(value));
    },
  }),
  // The user's "Show AI Assistant"; until it is read, the assistant stays out of sight.
  assistantShown: false,
  create: new CreateDialog({
    onCreated: (id) => {
      if (app.page && app.page.kind === 'list') app.page.load();
      if (id > 0) navigate(`/server/${id}`);
    },
    onOpenSettings: () => app.settings.open(),
  }),
};

const $ = (id) => document.getElementById(id);

// The page's address as last routed, to go back to when a history move is refused.
let routedPath = location.pathname;

function showOnly(id) {
  for (const name of ['splash', 'signin', 'update-block', 'shell']) $(name).hidden = name !== id;
}

// --- start ---

async function boot() {
  const nav = ++app.navigation;
  leavePage();
  showOnly('splash');
  const reply = await request('/api/me', { timeoutMs: SIGN_TIMEOUT_MS });
  if (nav !== app.navigation) return;
  if (reply.ok && reply.body && typeof reply.body === 'object' && typeof reply.body.email === 'string') {
    app.me = reply.body;
    applyTheme(savedTheme());
    renderTopbar();
    if (app.me.isOwner && !hasSavedTheme()) adoptStoredTheme();
    readAssistantSetting();
    scheduleUpdatePoll();
    route();
    return;
  }
  app.me = null;
  showSignIn(reply.failed ? 'Sign in failed.' : '');
}

// A browser without a theme of its own (a new one, or the panel at a new port) takes the
// theme saved in the owner's settings.
async function adoptStoredTheme() {
  const me = app.me;
  const r = await request('/api/general-settings', { timeoutMs: SIGN_TIMEOUT_MS });
  if (app.me !== me || hasSavedTheme()) return;
  const theme = r.ok && r.body && r.body.values ? r.body.values.app_theme : null;
  if (!THEMES.includes(theme)) return;
  chooseTheme(theme);
  renderTopbar();
}

// A toggle's stored value: true, or the text "true".
function settingOn(value) {
  return value === true || value === 'true';
}

function showAssistant(on) {
  app.assistantShown = on;
  if (app.page && app.page.kind === 'server') app.page.setAssistantShown(on);
}

async function readAssistantSetting() {
  const me = app.me;
  const r = await request('/api/general-settings', { timeoutMs: SIGN_TIMEOUT_MS });
  if (app.me !== me) return;
  const values = r.ok && r.body && r.body.values ? r.body.values : {};
  // Shown by default, as the setting's own default says.
  showAssistant(!('show_ai_assistant' in values) || settingOn(values.show_ai_assistant));
}

// --- routing ---

// Unsaved work on the page (an edited file) is only dropped when the user says so.
function mayLeave() {
  if (!app.page || !app.page.pendingChanges || !app.page.pendingChanges()) return true;
  return window.confirm('You have changes that are not saved. Leave this page and lose them?');
}

function navigate(path, { replace = false } = {}) {
  if (path !== location.pathname && !mayLeave()) return;
  if (replace) history.replaceState(null, '', path);
  else if (path !== location.pathname) history.pushState(null, '', path);
  route();
}

function leavePage() {
  if (app.page) app.page.destroy();
  app.page = null;
}

function route() {
  app.navigation++;
  routedPath = location.pathname;
  if (!app.me) {
    leavePage();
    showSignIn('');
    return;
  }
  if (app.me.update && app.me.update.required === true) {
    leavePage();
    showUpdateBlock();
    return;
  }
  applyTheme(savedTheme());
  showOnly('shell');
  const view = $('view');
  const where = parsePath(location.pathname);
  if (where.view === 'server') {
    if (app.page && app.page.kind === 'server' && app.page.id === where.id) {
      app.page.show(where.section);
      return;
    }
    leavePage();
    const page = new ServerPage(view, where.id, navigate, { assistantShown: app.assistantShown });
    app.page = page;
    page.open(where.section);
    return;
  }
  if (location.pathname !== '/') history.replaceState(null, '', '/');
  if (app.page && app.page.kind === 'list') return;
  leavePage();
  app.page = new ListPage(view, { isOwner: !!app.me.isOwner, onNew: () => app.create.open() });
  app.page.mount();
  document.title = 'Servers · Kestrova';
}

window.addEventListener('popstate', () => {
  if (!app.me) return;
  if (location.pathname !== routedPath && !mayLeave()) {
    history.pushState(null, '', routedPath);
    return;
  }
  route();
});

// Links inside the application move through history instead of loading the page again.
document.addEventListener('click', (e) => {
  const a = e.target instanceof Element ? e.target.closest('a[data-nav]') : null;
  if (!a || e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
  e.preventDefault();
  navigate(a.getAttribute('href'));
});

// --- sign-in and sign-out ---

function showSignIn(errorLine) {
  stopUpdatePoll();
  document.documentElement.dataset.theme = 'oled';
  document.title = 'Sign in · Kestrova';
  showOnly('signin');
  const err = $('signin-error');
  err.textContent = errorLine || '';
  err.hidden = !errorLine;
  const email = $('signin-email');
  if (!email.value) email.focus();
  else $('signin-password').focus();
}

$('signin-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const email = $('signin-email');
  const password = $('signin-password');
  const button = $('signin-submit');
  const err = $('signin-error');
  err.hidden = true;
  button.disabled = true;
  button.classList.add('busy');
  const reply = await request('/api/auth/login', {
    method: 'POST',
    body: { email: email.value, password: password.value },
    timeoutMs: SIGN_TIMEOUT_MS,
  });
  button.disabled = false;
  button.classList.remove('busy');
  if (reply.ok) {
    password.value = '';
    boot();
    return;
  }
  err.textContent = errorText(reply, 'Sign in failed.');
  err.hidden = false;
  password.select();
});

async function signOut(button) {
  if (!mayLeave()) return;
  button.disabled = true;
  const reply = await request('/api/auth/logout', { method: 'POST', timeoutMs: SIGN_TIMEOUT_MS });
  button.disabled = false;
  if (!reply.ok) {
    toast('Sign out failed.', 'error');
    return;
  }
  leavePage();
  stopUpdatePoll();
  app.me = null;
  resetDialogs();
  clear($('topbar-right'));
  history.pushState(null, '', '/');
  showSignIn('');
}

// The dialogs forget the signed-out user.
function resetDialogs() {
  app.settings.reset();
  app.create.reset();
}

// --- update notice ---

function scheduleUpdatePoll() {
  stopUpdatePoll();
  if (app.me && app.me.update && (app.me.update.available || app.me.update.required)) return;
  app.updateTimer = setTimeout(checkUpdate, UPDATE_EVERY_MS);
}

function stopUpdatePoll() {
  clearTimeout(app.updateTimer);
  app.updateTimer = null;
}

async function checkUpdate() {
  app.updateTimer = null;
  const reply = await request('/api/me', { timeoutMs: SIGN_TIMEOUT_MS });
  if (!app.me) return;
  if (reply.ok && reply.body && typeof reply.body === 'object') {
    app.me.update = reply.body.update ?? null;
    renderTopbar();
    if (app.me.update && app.me.update.required === true) {
      route();
      return;
    }
  }
  scheduleUpdatePoll();
}

function showUpdateBlock() {
  const u = app.me.update || {};
  const href = typeof u.url === 'string' ? safeHref(u.url) : null;
  applyTheme(savedTheme());
  document.title = 'Update required · Kestrova';
  fill($('update-block'),
    h(
      'div',
      { className: 'update-card' },
      logo('logo big'),
      h('h1', { text: 'Update required' }),
      h('p', { text: 'This version of Kestrova can no longer be used. Update the program on this PC to keep using the panel.' }),
      h(
        'dl',
        { className: 'versions' },
        h('dt', { text: 'Installed' }),
        h('dd', { text: String(u.current || 'unknown') }),
        h('dt', { text: 'Latest' }),
        h('dd', { text: String(u.latest || 'unknown') }),
      ),
      href ? h('a', { className: 'btn btn-primary', href, target: '_blank', rel: 'noopener noreferrer' }, icon('download'), 'Get the update') : null,
    ),
  );
  showOnly('update-block');
}

// --- shell ---

function renderTopbar() {
  const me = app.me;
  const right = clear($('topbar-right'));
  const u = me.update;
  if (u && u.available === true && u.required !== true) {
    const href = typeof u.url === 'string' ? safeHref(u.url) : null;
    if (me.isOwner && href) {
      right.append(h('a', { className: 'update-badge', href, target: '_blank', rel: 'noopener noreferrer', title: `Version ${u.latest || ''} is available` }, icon('download'), h('span', { text: 'Update available' })));
    } else {
      right.append(h('span', { className: 'update-badge', title: 'Ask the owner of this PC to update Kestrova.' }, icon('download'), h('span', { text: 'Update available: ask the owner' })));
    }
  }

  const current = savedTheme();
  const themes = h(
    'div',
    { className: 'theme-switch', attrs: { role: 'radiogroup', 'aria-label': 'Colour theme' } },
    THEMES.map((t) => {
      const label = { oled: 'OLED', dark: 'Dark', light: 'Light' }[t];
      return h(
        'button',
        {
          type: 'button',
          className: `theme-opt${t === current ? ' active' : ''}`,
          title: `${label} theme`,
          attrs: { role: 'radio', 'aria-checked': String(t === current), 'aria-label': `${label} theme` },
          dataset: { theme: t },
          onClick: () => {
            chooseTheme(t);
            for (const b of themes.children) {
              const on = b.dataset.theme === t;
              b.classList.toggle('active', on);
              b.setAttribute('aria-checked', String(on));
            }
          },
        },
        icon({ oled: 'oled', dark: 'moon', light: 'sun' }[t]),
      );
    }),
  );
  right.append(themes);

  // The settings of this PC belong to its owner; the panel refuses them to everyone else.
  if (me.isOwner) {
    right.append(
      h('button', { type: 'button', className: 'icon-btn settings-btn', title: 'Settings', attrs: { 'aria-label': 'Settings', 'aria-haspopup': 'dialog' }, onClick: () => app.settings.open() }, icon('settings')),
    );
  }

  const name = (typeof me.username === 'string' && me.username.trim()) || me.email;
  const avatarURL = typeof me.avatar === 'string' ? safeHref(me.avatar) : null;
  const avatar = h('span', { className: 'avatar', attrs: { 'aria-hidden': 'true' } });
  if (avatarURL) {
    const img = h('img', { alt: '', referrerPolicy: 'no-referrer' });
    img.addEventListener('error', () => {
      img.remove();
      avatar.textContent = initials(name);
    });
    img.src = avatarURL;
    avatar.append(img);
  } else {
    avatar.textContent = initials(name);
  }
  right.append(
    h(
      'div',
      { className: 'user-chip', title: me.email },
      avatar,
      h('span', { className: 'user-text' }, h('span', { className: 'user-name', text: name }), h('span', { className: 'user-role', text: me.isOwner ? 'Owner' : 'Shared access' })),
    ),
  );
  const out = h('button', { type: 'button', className: 'icon-btn signout', title: 'Sign out', attrs: { 'aria-label': 'Sign out' } }, icon('logout'));
  out.addEventListener('click', () => signOut(out));
  right.append(out);
}

$('brand').append(logo('logo'), h('span', { className: 'brand-name', text: 'Kestrova' }));
$('signin-logo').append(logo('logo big'));
boot();
