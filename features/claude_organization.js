// The organisation the Claude scripts act in: the first one with a non-empty capabilities
// list, else the first one; its uuid, else its id. Null when the answer names none.
function ovOrganizationId(organizations) {
  if (!Array.isArray(organizations) || organizations.length === 0) return null;
  const chosen = organizations.find((o) => o && Array.isArray(o.capabilities) &&
                                           o.capabilities.length > 0) || organizations[0];
  if (!chosen || typeof chosen !== 'object') return null;
  if (typeof chosen.uuid === 'string' && chosen.uuid !== '') return chosen.uuid;
  if ((typeof chosen.id === 'string' && chosen.id !== '') || typeof chosen.id === 'number') {
    return chosen.id;
  }
  return null;
}
