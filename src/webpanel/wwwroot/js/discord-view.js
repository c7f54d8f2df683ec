// The "Discord" group of a bot server's sections: one editor per section id.
import { CommandsSection, TempChannelsSection, WelcomeSection } from './discord-modules.js';
import { GiveawaysSection, MessagesSection, ReactionRolesSection, TicketsSection } from './discord-posting.js';

const EDITORS = {
  'discord/welcome': WelcomeSection,
  'discord/messages': MessagesSection,
  'discord/reactionroles': ReactionRolesSection,
  'discord/commands': CommandsSection,
  'discord/tickets': TicketsSection,
  'discord/tempchannels': TempChannelsSection,
  'discord/giveaways': GiveawaysSection,
};

// The editor of a Discord section drawn into `root`, or null for another section.
export function openDiscordSection(section, root, detail) {
  const Editor = EDITORS[section];
  return Editor ? new Editor(root, detail) : null;
}
