// The bot editors that only change the bot's configuration: welcome and goodbye messages,
// slash commands and temporary voice channels. The running bot picks a save up by itself.
import { h } from './dom.js';
import { categories, newId, textChannels, voiceChannels } from './discord-logic.js';
import {
  BotSection,
  arrayOf,
  channelOptions,
  checkField,
  listEditor,
  messageEditor,
  multiField,
  newMessage,
  numberField,
  objectOf,
  roleOptions,
  selectField,
  textField,
} from './discord-ui.js';

function group(id, title, ...children) {
  return h('section', { className: 'cfg-field settings-card dc-card', id }, h('h3', { text: title }), children);
}

export class WelcomeSection extends BotSection {
  constructor(root, detail) {
    super(root, detail, { title: 'Welcome & Goodbye', moduleName: 'welcome', intro: 'Greet members who join, say goodbye to those who leave, and give new members roles.' });
  }

  render() {
    const m = this.module();
    const texts = channelOptions(textChannels(this.data.channels));
    if (!m.joinMessage || typeof m.joinMessage !== 'object') m.joinMessage = newMessage('Welcome {user} to {server}!');
    if (!m.dmMessage || typeof m.dmMessage !== 'object') m.dmMessage = newMessage('Welcome to {server}, {user.name}!');
    const bye = objectOf(m, 'goodbye');
    if (!bye.message || typeof bye.message !== 'object') bye.message = newMessage('{user.name} left the server.');
    return [
      group('dc-welcome-join', 'When a member joins',
        checkField(m, 'enabled', 'Welcome new members'),
        selectField(m, 'channelId', 'Channel', texts, { none: 'No channel' }),
        messageEditor(m.joinMessage, 'Welcome message'),
        checkField(m, 'dm', 'Also send a private message'),
        messageEditor(m.dmMessage, 'Private message'),
        multiField(m, 'autoRoles', 'Roles for new members', roleOptions(this.data.roles))),
      group('dc-welcome-goodbye', 'When a member leaves',
        checkField(bye, 'enabled', 'Say goodbye'),
        selectField(bye, 'channelId', 'Channel', texts, { none: 'No channel' }),
        messageEditor(bye.message, 'Goodbye message')),
    ];
  }
}

export class CommandsSection extends BotSection {
  constructor(root, detail) {
    super(root, detail, { title: 'Slash Commands', moduleName: 'commands', intro: 'Commands members run with /name in this server. The name is made of the trigger: lower case letters, digits, - and _.' });
  }

  render() {
    const m = this.module();
    if (m.enabled === undefined) m.enabled = true;
    const texts = channelOptions(textChannels(this.data.channels));
    const roles = roleOptions(this.data.roles);
    return [
      group('dc-commands', 'Commands',
        checkField(m, 'enabled', 'Commands are on'),
        listEditor(arrayOf(m, 'items'), {
          render: (c) => {
            if (!c.response || typeof c.response !== 'object') c.response = newMessage('');
            return [
              h('div', { className: 'dc-grid' },
                textField(c, 'trigger', 'Trigger', { maxLength: 32, placeholder: 'rules' }),
                textField(c, 'description', 'Description', { maxLength: 100 })),
              messageEditor(c.response, 'Reply'),
              checkField(c, 'ephemeral', 'Only the member sees the reply'),
              h('div', { className: 'dc-grid' },
                multiField(c, 'allowedChannelIds', 'Only in these channels', texts),
                multiField(c, 'allowedRoleIds', 'Only for these roles', roles),
                multiField(c, 'addRoles', 'Give these roles', roles),
                multiField(c, 'removeRoles', 'Take these roles', roles)),
            ];
          },
          make: () => ({ id: newId('cmd-'), trigger: '', description: '', response: newMessage('') }),
          addLabel: 'Add command',
          empty: 'No commands yet.',
          max: 100,
        })),
    ];
  }
}

export class TempChannelsSection extends BotSection {
  constructor(root, detail) {
    super(root, detail, { title: 'Temp Channels', moduleName: 'tempChannels', intro: 'Joining a hub voice channel makes a voice channel of one\'s own, removed once it is empty.' });
  }

  render() {
    const m = this.module();
    const hubs = arrayOf(m, 'hubs');
    // A single hub kept at module level becomes the first of the list.
    if (!hubs.length && m.hubChannelId) {
      hubs.push({ id: newId('hub-'), hubChannelId: m.hubChannelId, categoryId: m.categoryId || '', nameTemplate: m.nameTemplate || '', userLimit: m.userLimit || 0 });
    }
    const voice = channelOptions(voiceChannels(this.data.channels));
    const cats = channelOptions(categories(this.data.channels));
    return [
      group('dc-temp', 'Hubs',
        checkField(m, 'enabled', 'Temporary channels are on'),
        listEditor(hubs, {
          render: (hub) => h('div', { className: 'dc-grid' },
            selectField(hub, 'hubChannelId', 'Hub voice channel', voice, { none: 'Choose a channel' }),
            selectField(hub, 'categoryId', 'Category for new channels', cats, { none: 'The hub\'s category' }),
            textField(hub, 'nameTemplate', 'Channel name', { maxLength: 95, placeholder: '🔊 {user.name}\'s channel' }),
            numberField(hub, 'userLimit', 'User limit (0: none)', { min: 0, max: 99 })),
          make: () => ({ id: newId('hub-'), hubChannelId: '', categoryId: '', nameTemplate: '', userLimit: 0 }),
          addLabel: 'Add hub',
          empty: 'No hubs yet.',
        })),
    ];
  }
}
