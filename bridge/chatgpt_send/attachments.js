// ---- Attachments ---------------------------------------------------------------------------

function attachmentFile(attachment) {
  const dataUrl = String((attachment && attachment.dataUrl) || '');
  const comma = dataUrl.indexOf(',');
  const header = comma >= 0 ? dataUrl.slice(0, comma) : dataUrl;
  const body = comma >= 0 ? dataUrl.slice(comma + 1) : '';
  const headerType = (/^data:([^;,]*)/i.exec(header) || [])[1] || '';
  const type = (attachment && attachment.mimeType) || headerType || 'application/octet-stream';
  const name = (attachment && attachment.name) || 'attachment';
  let bytes;
  if (/;base64$/i.test(header)) {
    const binary = atob(body);
    bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  } else {
    bytes = new TextEncoder().encode(decodeURIComponent(body));
  }
  return new File([bytes], name, { type: type });
}

function attachmentEvidence(names, imagesBefore) {
  const pageText = String((document.body && (document.body.innerText || document.body.textContent)) || '');
  if (names.some((name) => name !== '' && pageText.includes(name))) return true;
  if (document.querySelectorAll('img').length > imagesBefore) return true;
  return Boolean(document.querySelector('[data-testid*="attachment" i], [aria-label*="Remove file" i], ' +
    '[aria-label*="Remove attachment" i], [aria-label*="uploaded" i]'));
}

// { ok, placed }: whether the page shows the attachments, and whether there were any.
async function attachFiles() {
  if (!(payload.attachmentCount > 0)) return { ok: true, placed: false };
  const invoke = resolveInvoke();
  let list;
  try {
    if (!invoke) throw new Error('no invoke function in this page');
    list = await invoke('take_bridge_attachments', { attemptId: payload.attemptId });
  } catch (error) {
    console.error('[Orvanel] take_bridge_attachments failed', error);
    return { ok: false, placed: false };
  }
  if (!Array.isArray(list) || list.length === 0) return { ok: true, placed: false };
  const imagesBefore = document.querySelectorAll('img').length;
  let files;
  try {
    files = list.map(attachmentFile);
  } catch (error) {
    console.error('[Orvanel] take_bridge_attachments failed', error);
    return { ok: false, placed: false };
  }
  const transfer = newDataTransfer();
  if (!transfer) return { ok: false, placed: false };
  files.forEach((file) => transfer.items.add(file));
  const input = Array.from(document.querySelectorAll('input[type="file"]')).find((el) => !el.disabled);
  const composer = findPromptBox();
  if (input) {
    input.files = transfer.files;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new Event('change', { bubbles: true }));
  } else if (composer) {
    composer.dispatchEvent(pasteEvent(transfer));
  } else {
    return { ok: false, placed: false };
  }
  const names = list.map((a) => String((a && a.name) || '').trim());
  const startedAt = Date.now();
  for (;;) {
    if (attachmentEvidence(names, imagesBefore)) return { ok: true, placed: true };
    if (Date.now() - startedAt >= 18000) return { ok: false, placed: true };
    await sleep(300);
  }
}
