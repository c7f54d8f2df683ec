// Roles of guild members.
'use strict';

function hasRole(member, roleId) {
  if (!member || !member.roles) return false;
  if (member.roles.cache) return member.roles.cache.has(roleId);
  return Array.isArray(member.roles) && member.roles.includes(roleId);
}

// The interaction's member with its role manager, fetched when the interaction carries only
// the raw member.
async function memberOf(interaction) {
  const m = interaction.member;
  if (m && m.roles && typeof m.roles.add === 'function') return m;
  return interaction.guild.members.fetch(interaction.user.id);
}

// Role changes that would change nothing are not sent.
async function giveRole(member, roleId) {
  if (!hasRole(member, roleId)) await member.roles.add(roleId);
}

async function takeRole(member, roleId) {
  if (hasRole(member, roleId)) await member.roles.remove(roleId);
}

module.exports = { hasRole, memberOf, giveRole, takeRole };
