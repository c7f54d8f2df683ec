// Console command palettes (commands/<name>.json): which one a game uses and the suggestions
// for what has been typed.

// The palette a server's game uses, as the server's reply names it, or null for games without
// one (a name that is no plain file name is none either).
export function paletteFor(detail) {
  const name = typeof detail?.palette === 'string' ? detail.palette : '';
  return /^[a-z0-9_]+$/.test(name) ? name : null;
}

// The usable commands of a palette file's JSON.
export function paletteCommands(json) {
  const list = json && Array.isArray(json.commands) ? json.commands : [];
  return list.filter((c) => c && typeof c.name === 'string' && c.name.trim() !== '');
}

function names(cmd) {
  const aliases = Array.isArray(cmd.aliases) ? cmd.aliases.filter((a) => typeof a === 'string') : [];
  return [cmd.name, ...aliases].map((n) => n.toLowerCase());
}

// Commands whose name or alias starts with the first word typed (a leading "/" is ignored).
// Once a blank follows the word, only the command of exactly that name remains, to show its
// arguments.
export function suggest(commands, input, limit = 8) {
  const text = String(input || '').replace(/^\s+/, '').replace(/^\//, '');
  if (text === '') return [];
  const space = text.search(/\s/);
  const word = (space < 0 ? text : text.slice(0, space)).toLowerCase();
  if (space >= 0) return commands.filter((c) => names(c).includes(word)).slice(0, 1);
  const starts = commands.filter((c) => names(c).some((n) => n.startsWith(word)));
  starts.sort((a, b) => {
    const ea = names(a).includes(word) ? 0 : 1;
    const eb = names(b).includes(word) ? 0 : 1;
    return ea - eb || a.name.localeCompare(b.name);
  });
  return starts.slice(0, limit);
}

// "name <arg> [optional]"
export function usage(cmd) {
  const args = Array.isArray(cmd.args) ? cmd.args : [];
  const parts = args.map((a) => {
    let label = String(a.name || 'arg');
    if (a.type === 'enum' && Array.isArray(a.values) && a.values.length > 0 && a.values.length <= 4) {
      label = a.values.join('|');
    }
    return a.optional ? `[${label}]` : `<${label}>`;
  });
  return [cmd.name, ...parts].join(' ');
}

// What the field holds after picking a suggestion: the command's name and a blank, keeping a
// leading "/" the user typed.
export function completion(input, cmd) {
  const slash = /^\s*\//.test(String(input || '')) ? '/' : '';
  return `${slash}${cmd.name} `;
}
