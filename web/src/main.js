// Placeholder so the page and its embedding build; the front end replaces this file.
console.log('[Orvanel] frontend marker provider-user-turn-v2');
