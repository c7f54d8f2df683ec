// The bot editors that post through the bot: the message composer with its drafts, the
// reaction-role and ticket panels (their buttons and menus are answered by the running bot),
// and giveaways, which the bot posts from its queue and the panel cancels.
import { errorText } from './api.js';
import { fill, h } from './dom.js';
import { toast } from './ui.js';
import { cancelGiveaway, categories, endsIn, newId, queueGiveaway, reactionRolePost, textChannels, ticketPanelPost } from './discord-logic.js';
import {
  BotSection,
  arrayOf,
  channelOptions,
  checkField,
  emojiField,
  labeled,
  listEditor,
  messageEditor,
  multiField,
  newMessage,
  numberField,
  roleOptions,
  selectField,
  textField,
} from './discord-ui.js';

function group(id, title, ...children) {
  return h('section', { className: 'cfg-field settings-card dc-card', id }, h('h3', { text: title }), children);
}

function button(text, onClick, className = 'btn btn-small') {
  const b = h('button', { type: 'button', className, text });
  b.addEventListener('click', () => onClick(b));
  return b;
}

const copy = (v) => JSON.parse(JSON.stringify(v));

export class MessagesSection extends BotSection {
  constructor(root, detail) {
    super(root, detail, { title: 'Messages', moduleName: 'embeds', intro: 'Write a message or an embed and post it as the bot. Placeholders are not replaced here.' });
    this.hasSave = false;
    this.compose = { channelId: '', name: '', message: newMessage('') };
  }

  render() {
    const drafts = arrayOf(this.module(), 'drafts');
    const c = this.compose;
    const posted = h('p', { className: 'muted', attrs: { role: 'status' }, id: 'dc-compose-status' });
    const sendBtn = button('Send', async (b) => {
      if (!c.channelId) {
        toast('Choose a channel first.', 'error');
        return;
      }
      b.disabled = true;
      const id = await this.send({ channelId: c.channelId, message: c.message });
      b.disabled = false;
      if (id) {
        posted.textContent = `Sent (message ${id}).`;
        toast('Message sent.', 'ok');
      }
    }, 'btn btn-primary');
    const saveDraft = button('Save as draft', async (b) => {
      const name = String(c.name || '').trim() || 'Draft';
      const existing = drafts.findIndex((d) => d.name === name);
      const draft = { name, message: copy(c.message) };
      if (existing >= 0) drafts[existing] = draft;
      else drafts.push(draft);
      if (await this.save(b, { quiet: true })) toast('Draft saved.', 'ok');
      this.draw();
    });
    const list = drafts.length
      ? h('ul', { className: 'dc-drafts' }, drafts.map((d, i) => h('li', {},
        h('span', { text: d.name }),
        button('Open', () => {
          this.compose = { ...this.compose, name: d.name, message: copy(d.message || newMessage('')) };
          this.draw();
        }),
        button('Delete', async (b) => {
          drafts.splice(i, 1);
          await this.save(b, { quiet: true });
          this.draw();
        }))))
      : h('p', { className: 'muted', text: 'No drafts yet.' });
    return [
      group('dc-compose', 'Compose',
        selectField(c, 'channelId', 'Channel', channelOptions(textChannels(this.data.channels)), { none: 'Choose a channel' }),
        messageEditor(c.message, 'Message', { help: '' }),
        textField(c, 'name', 'Draft name', { maxLength: 100 }),
        h('div', { className: 'dc-actions' }, saveDraft, sendBtn), posted),
      group('dc-drafts', 'Drafts', list),
    ];
  }
}

export class ReactionRolesSection extends BotSection {
  constructor(root, detail) {
    super(root, detail, { title: 'Reaction Roles', moduleName: 'reactionRoles', intro: 'Members pick roles by reacting to a message, or from a menu under it.' });
  }

  render() {
    const texts = channelOptions(textChannels(this.data.channels));
    const roles = roleOptions(this.data.roles);
    return [
      group('dc-rr', 'Panels',
        listEditor(arrayOf(this.module(), 'panels'), {
          render: (p) => {
            if (!p.message || typeof p.message !== 'object') p.message = newMessage('Pick your roles below.');
            const post = button(p.postedMessageId ? 'Post again' : 'Post panel', async (b) => {
              const body = reactionRolePost(p, this.data.roles, this.data.emojis);
              if (!body.channelId) {
                toast('Choose a channel first.', 'error');
                return;
              }
              b.disabled = true;
              const id = await this.send(body);
              b.disabled = false;
              if (!id) return;
              p.postedMessageId = id;
              if (await this.save(null, { quiet: true })) toast('Panel posted.', 'ok');
              this.draw();
            });
            return [
              h('div', { className: 'dc-grid' },
                selectField(p, 'channelId', 'Channel', texts, { none: 'Choose a channel' }),
                selectField(p, 'style', 'Style', [{ value: 'reactions', label: 'Emoji reactions' }, { value: 'dropdown', label: 'Dropdown menu' }]),
                selectField(p, 'mode', 'Mode', [{ value: 'toggle', label: 'Any number of roles' }, { value: 'unique', label: 'One role only' }])),
              messageEditor(p.message, 'Panel message', { help: '' }),
              h('div', { className: 'dc-sub' }, h('span', { className: 'dc-label', text: 'Roles' }),
                listEditor(arrayOf(p, 'pairs'), {
                  render: (pair) => h('div', { className: 'dc-grid' },
                    emojiField(pair, 'emoji', 'Emoji', this.data.emojis),
                    selectField(pair, 'roleId', 'Role', roles, { none: 'Choose a role' }),
                    textField(pair, 'label', 'Menu text', { maxLength: 100 })),
                  make: () => ({ emoji: '', roleId: '', label: '' }),
                  addLabel: 'Add role',
                  empty: 'No roles yet.',
                  max: 25,
                })),
              h('div', { className: 'dc-actions' }, p.postedMessageId ? h('span', { className: 'muted', text: `Posted as message ${p.postedMessageId}` }) : null, post),
            ];
          },
          make: () => ({ id: newId('rr-'), channelId: '', style: 'reactions', mode: 'toggle', message: newMessage('Pick your roles below.'), pairs: [] }),
          addLabel: 'Add panel',
          empty: 'No panels yet.',
        })),
    ];
  }
}

export class TicketsSection extends BotSection {
  constructor(root, detail) {
    super(root, detail, { title: 'Ticket Support', moduleName: 'tickets', intro: 'Members open a private support channel from a button or a menu.' });
  }

  render() {
    const t = this.module();
    const texts = channelOptions(textChannels(this.data.channels));
    if (!t.ticketWelcome || typeof t.ticketWelcome !== 'object') t.ticketWelcome = newMessage('Hi {user}! Support will be with you shortly.');
    if (!t.panelMessage || typeof t.panelMessage !== 'object') t.panelMessage = newMessage('Need help? Open a ticket.');
    const post = button(t.postedMessageId ? 'Post again' : 'Post panel', async (b) => {
      const body = ticketPanelPost(t, this.data.emojis);
      if (!body.channelId) {
        toast('Choose the panel\'s channel first.', 'error');
        return;
      }
      b.disabled = true;
      const id = await this.send(body);
      b.disabled = false;
      if (!id) return;
      t.postedMessageId = id;
      if (await this.save(null, { quiet: true })) toast('Panel posted.', 'ok');
      this.draw();
    });
    return [
      group('dc-tickets', 'Tickets',
        checkField(t, 'enabled', 'Tickets are on'),
        h('div', { className: 'dc-grid' },
          selectField(t, 'categoryId', 'Category of ticket channels', channelOptions(categories(this.data.channels)), { none: 'No category' }),
          multiField(t, 'supportRoleIds', 'Support roles', roleOptions(this.data.roles))),
        messageEditor(t.ticketWelcome, 'First message in a ticket'),
        checkField(t, 'closeCooldown', 'Wait before closing'),
        h('div', { className: 'dc-grid' },
          numberField(t, 'closeCooldownSeconds', 'Seconds', { min: 1, max: 3600, fallback: 5 }),
          textField(t, 'closeCooldownMessage', 'Closing message', { placeholder: 'Closing in {seconds} seconds…', maxLength: 2000 }))),
      group('dc-ticket-topics', 'Topics',
        listEditor(arrayOf(t, 'options'), {
          render: (o) => h('div', { className: 'dc-grid' },
            textField(o, 'label', 'Topic', { maxLength: 100 }),
            emojiField(o, 'emoji', 'Emoji', this.data.emojis),
            textField(o, 'description', 'Description', { maxLength: 100 })),
          make: () => ({ label: '', emoji: '', description: '' }),
          addLabel: 'Add topic',
          empty: 'No topics: tickets are named "support".',
          max: 25,
        })),
      group('dc-ticket-form', 'Intake form',
        checkField(t, 'useForm', 'Ask these questions before opening'),
        textField(t, 'formTitle', 'Form title', { maxLength: 45, placeholder: 'Ticket: {option}' }),
        listEditor(arrayOf(t, 'formFields'), {
          render: (f) => [
            h('div', { className: 'dc-grid' },
              textField(f, 'label', 'Question', { maxLength: 45 }),
              selectField(f, 'type', 'Answer', ['short', 'paragraph', 'dropdown', 'mention', 'file'].map((v) => ({ value: v, label: v }))),
              textField(f, 'placeholder', 'Hint', { maxLength: 100 })),
            checkField(f, 'required', 'Required'),
            h('div', { className: 'dc-sub' }, h('span', { className: 'dc-label', text: 'Choices (dropdown answers)' }),
              listEditor(arrayOf(f, 'options'), {
                render: (o) => h('div', { className: 'dc-grid' }, textField(o, 'label', 'Choice', { maxLength: 100 }), emojiField(o, 'emoji', 'Emoji', this.data.emojis)),
                make: () => ({ label: '', emoji: '' }),
                addLabel: 'Add choice',
                empty: 'No choices.',
                max: 25,
              })),
          ],
          make: () => ({ label: '', type: 'short', required: true, placeholder: '', options: [] }),
          addLabel: 'Add question',
          empty: 'No questions.',
          max: 5,
        })),
      group('dc-ticket-panel', 'Panel',
        h('div', { className: 'dc-grid' },
          selectField(t, 'panelChannelId', 'Channel', texts, { none: 'Choose a channel' }),
          selectField(t, 'style', 'Style', [{ value: 'button', label: 'Button' }, { value: 'dropdown', label: 'Menu of topics' }]),
          textField(t, 'buttonLabel', 'Button text', { maxLength: 80, placeholder: 'Open a ticket' }),
          selectField(t, 'buttonColor', 'Button colour', ['primary', 'secondary', 'success', 'danger'].map((v) => ({ value: v, label: v }))),
          emojiField(t, 'buttonEmoji', 'Button emoji', this.data.emojis)),
        messageEditor(t.panelMessage, 'Panel message', { help: '' }),
        h('div', { className: 'dc-actions' }, t.postedMessageId ? h('span', { className: 'muted', text: `Posted as message ${t.postedMessageId}` }) : null, post)),
    ];
  }
}

export class GiveawaysSection extends BotSection {
  constructor(root, detail) {
    super(root, detail, { title: 'Giveaways', moduleName: 'giveaways', intro: 'The bot posts a giveaway with an Enter button and draws the winners when it ends.' });
    this.next = { channelId: '', prize: '', winners: 1, durationMinutes: 60, color: '#5865F2' };
  }

  render() {
    const g = this.module();
    if (!g.winnerMessage || typeof g.winnerMessage !== 'object') g.winnerMessage = newMessage('');
    this.runningBox = h('div', { className: 'dc-running', id: 'dc-giveaways-running' }, h('p', { className: 'muted', text: 'Loading…' }));
    this.loadRunning();
    const n = this.next;
    const start = button('Start giveaway', async (b) => {
      if (!n.channelId || !String(n.prize).trim()) {
        toast('Choose a channel and name the prize.', 'error');
        return;
      }
      this.config.modules.giveaways = queueGiveaway(this.module(), { id: newId('gw-'), ...n, prize: String(n.prize).trim() });
      if (await this.save(b, { quiet: true })) {
        toast('Giveaway queued: the bot posts it in a moment.', 'ok');
        this.next = { ...n, prize: '' };
      }
      this.draw();
    }, 'btn btn-primary');
    return [
      group('dc-giveaways', 'Running giveaways', this.runningBox),
      group('dc-giveaway-new', 'New giveaway',
        h('div', { className: 'dc-grid' },
          selectField(n, 'channelId', 'Channel', channelOptions(textChannels(this.data.channels)), { none: 'Choose a channel' }),
          textField(n, 'prize', 'Prize', { maxLength: 200 }),
          numberField(n, 'winners', 'Winners', { min: 1, max: 50, fallback: 1 }),
          numberField(n, 'durationMinutes', 'Minutes', { min: 1, max: 60 * 24 * 60, fallback: 60 }),
          labeled('Colour', this.colorInput(n))),
        h('div', { className: 'dc-actions' }, start)),
      group('dc-giveaway-settings', 'Card and winners',
        h('div', { className: 'dc-grid' },
          textField(g, 'enterLabel', 'Button text', { maxLength: 80, placeholder: 'Enter giveaway' }),
          textField(g, 'cardTitle', 'Card title', { maxLength: 256, placeholder: '🎉 GIVEAWAY: {prize}' })),
        textField(g, 'cardDescription', 'Card text', { multiline: true, maxLength: 4096, help: 'Placeholders: {prize}, {winners}, {ends}' }),
        messageEditor(g.winnerMessage, 'Winner announcement', { help: 'Placeholders: {winner}, {prize}' }),
        checkField(g, 'dmWinner', 'Also congratulate winners privately')),
    ];
  }

  colorInput(n) {
    const input = h('input', { type: 'color', className: 'dc-color', value: n.color });
    input.addEventListener('input', () => {
      n.color = input.value;
    });
    return input;
  }

  async loadRunning() {
    const box = this.runningBox;
    const r = await this.api('bot/state');
    if (this.closed || box !== this.runningBox) return;
    if (!r.ok || !r.body || !Array.isArray(r.body.giveaways)) {
      fill(box, h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(r, 'Could not load the giveaways.') }));
      return;
    }
    const list = r.body.giveaways;
    if (!list.length) {
      fill(box, h('p', { className: 'muted', text: 'No giveaway is running.' }));
      return;
    }
    fill(box, h('ul', { className: 'dc-drafts' }, list.map((gw) => h('li', { dataset: { giveaway: gw.id } },
      h('span', { text: `${gw.prize} · ${gw.winners} winner(s) · ${gw.entrants} entered · ${endsIn(gw.endAt)}` }),
      button('Cancel', (b) => this.cancel(gw, b))))));
  }

  // Ends a giveaway without winners: the bot marks it from the configuration, the panel removes
  // its message.
  async cancel(gw, b) {
    b.disabled = true;
    this.config.modules.giveaways = cancelGiveaway(this.module(), gw.id);
    if (!(await this.save(null, { quiet: true }))) {
      b.disabled = false;
      return;
    }
    await this.api('bot/delete-message', { method: 'POST', body: { channelId: gw.channelId, messageId: gw.messageId } });
    if (this.closed) return;
    toast('Giveaway cancelled.', 'ok');
    this.draw();
  }
}
