// Reading the rendered ChatGPT page: its messages, a self-contained HTML copy of each, the
// scroll-back collection of a long conversation, images made into data addresses, canvas
// sources, and the page's access token. Embedded unchanged into the import page scripts after
// the shared call helpers (postCommand, callQuietly). Every request goes to the page's own
// origin with its cookies; the access token never leaves the page.

// Iframe sources that mark a canvas frame: the provider's sandboxed content hosts.
const OV_CANVAS_FRAME_HOSTS = ['web-sandbox.oaiusercontent.com', 'oaiusercontent.com'];
const OV_KEY_TEXT_CHARS = 240;
const OV_SCROLL_OVERFLOW = 40;
const OV_SCROLL_STEP_MIN = 520;
const OV_SCROLL_STEP_SHARE = 0.82;
const OV_TOP_SLACK = 2;
const OV_COLLECT_STEPS = 80;
const OV_COLLECT_PAUSE_MS = 450;
const OV_COLLECT_IDLE_STOP = 2;
const OV_INLINE_IMAGE_BUDGET = 120;
const OV_IMAGE_MAX_SIDE = 1280;
const OV_IMAGE_QUALITY = 0.85;
// A picture download's bound, and how many run at once.
const OV_PICTURE_WAIT_MS = 20000;
const OV_PICTURES_AT_ONCE = 4;
const OV_CANVAS_STEPS = 60;
const OV_CANVAS_PAUSE_MS = 400;
const OV_CODE_VIEW_WAIT_MS = 350;
const OV_CANVAS_MIN_CHARS = 40;
const OV_CANVAS_MIN_ANSWER = 8;
const OV_CANVAS_PREFIX_CHARS = 120;
const OV_CANVAS_MATCH_CHARS = 60;
const OV_TAIL_LOOKS = 16;
const OV_TAIL_PAUSE_MS = 500;
const OV_TAIL_SIZE = 8;
const OV_TAIL_ENOUGH = 2;
const OV_PLACEHOLDER_AGE = 100000;

// The stored format of captured HTML: the transcript recognises the wrapper class and the
// marked provider controls.
const OV_CAPTURE_STYLE = [
  ':host{color:#ececec;font:16px/1.75 -apple-system,BlinkMacSystemFont,"Segoe UI",sans-serif}',
  'p{margin:0 0 1em}',
  'p:last-child{margin-bottom:0}',
  'pre{white-space:pre-wrap;overflow-x:auto;border-radius:8px;padding:12px;background:#0d0d0d}',
  'code{font-family:"SFMono-Regular",Consolas,monospace;font-size:.94em}',
  'img{max-width:min(100%, 720px);max-height:420px;width:auto;height:auto;object-fit:contain;' +
    'border-radius:12px;display:block;margin:12px 0}',
  'ol,ul{padding-left:1.4em;margin:.7em 0}',
  'li{margin:.25em 0}',
  'button,[role="button"]{pointer-events:none;opacity:.85}',
].join('');
const OV_CANVAS_FRAME_STYLE =
  'width:100%;height:460px;border:1px solid #2c3a32;border-radius:12px;background:#fff;margin-top:12px;';

function ovSleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// A page-lifetime cache: created when absent, never emptied.
function ovPageCache(name) {
  if (!(window[name] instanceof Map)) window[name] = new Map();
  return window[name];
}

function ovNormalizeText(text) {
  return String(text || '').replace(/\s+/g, ' ').trim();
}

function ovVisibleText(element) {
  const inner = element.innerText;
  return typeof inner === 'string' && inner ? inner : element.textContent || '';
}

function ovImageSource(img) {
  return img.currentSrc || img.src || img.getAttribute('src') || '';
}

function ovContentElement(element) {
  if (element.getAttribute('data-message-author-role') === 'assistant') {
    return element.querySelector('.markdown') || element;
  }
  return element;
}

function ovIsCanvasFrame(frame) {
  const src = frame.getAttribute('src') || frame.src || '';
  return OV_CANVAS_FRAME_HOSTS.some((host) => src.includes(host));
}

function ovHasCanvasFrame(element) {
  return Array.from(element.querySelectorAll('iframe')).some(ovIsCanvasFrame);
}

function ovButtonLabelled(element, label) {
  return Array.from(element.querySelectorAll('button')).find((b) => b.getAttribute('aria-label') === label) || null;
}

// The message element's HTML, made to stand on its own: provider controls marked and inert,
// images pointing at their loaded sources. Stored as captured; the transcript sanitises it
// when it renders.
function cleanMessageHtml(element) {
  const source = ovContentElement(element);
  const copy = source.cloneNode(true);
  for (const control of copy.querySelectorAll('button, [role="button"]')) {
    control.setAttribute('data-orvanel-provider-control', 'true');
    control.setAttribute('tabindex', '-1');
    control.setAttribute('aria-disabled', 'true');
  }
  for (const svg of copy.querySelectorAll('svg')) svg.setAttribute('aria-hidden', 'true');
  // The copy is not in the document and has loaded nothing: sources come from the originals.
  const originals = source.querySelectorAll('img');
  copy.querySelectorAll('img').forEach((img, i) => {
    const loaded = originals[i] ? ovImageSource(originals[i]) : ovImageSource(img);
    if (loaded) img.setAttribute('src', loaded);
    img.removeAttribute('srcset');
    img.removeAttribute('sizes');
    img.removeAttribute('loading');
  });
  const style = document.createElement('style');
  style.textContent = OV_CAPTURE_STYLE;
  const wrapper = document.createElement('div');
  wrapper.className = 'chatgpt-imported-message';
  wrapper.innerHTML = copy.innerHTML;
  return style.outerHTML + wrapper.outerHTML;
}

// What identifies a message between readings. The page's message id, when it has one, is
// part of it, so that two messages with the same words ("ok", "continue") stay two.
function ovTurnKey(element, role, plainText, imageUrls) {
  const id = element.getAttribute('data-message-id');
  const key = role + ':' + ovCutChars(plainText, OV_KEY_TEXT_CHARS) + ':' + imageUrls.join('|');
  return id ? key + ':' + id : key;
}

// The messages rendered right now, in document order.
function visibleDomTurns() {
  const turns = [];
  for (const element of document.querySelectorAll('[data-message-author-role]')) {
    const role = (element.getAttribute('data-message-author-role') || '').trim();
    if (role !== 'user' && role !== 'assistant') continue;
    const content = ovContentElement(element);
    const plainText = ovVisibleText(content).trim();
    const imageUrls = Array.from(content.querySelectorAll('img')).map(ovImageSource).filter(Boolean);
    if (!plainText && !imageUrls.length) continue;
    turns.push({
      role,
      plainText,
      imageUrls,
      renderedHtml: cleanMessageHtml(element),
      hasCanvas: role === 'assistant' && ovHasCanvasFrame(element),
      element,
      key: ovTurnKey(element, role, plainText, imageUrls),
      canvasHtml: null,
    });
  }
  return turns;
}

// The last rendered messages, for choosing the branch the page shows.
async function waitForVisibleTail() {
  let tail = [];
  for (let look = 0; look < OV_TAIL_LOOKS; look += 1) {
    tail = visibleDomTurns().slice(-OV_TAIL_SIZE).map((t) => ({ role: t.role, plainText: t.plainText }));
    if (tail.length >= OV_TAIL_ENOUGH) break;
    await ovSleep(OV_TAIL_PAUSE_MS);
  }
  window.__orvanelVisibleTailTexts = tail;
  return tail;
}

function findScrollContainer() {
  const candidates = [
    document.querySelector('main'),
    document.querySelector('[class*="conversation"]'),
    document.scrollingElement,
    document.documentElement,
    document.body,
  ];
  for (const element of candidates) {
    if (element && element.scrollHeight - element.clientHeight > OV_SCROLL_OVERFLOW) return element;
  }
  return document.scrollingElement || document.documentElement;
}

function ovScrollBack(container) {
  const step = Math.max(OV_SCROLL_STEP_MIN, Math.floor(container.clientHeight * OV_SCROLL_STEP_SHARE));
  container.scrollTop = Math.max(0, container.scrollTop - step);
}

function ovAtTop(container) {
  return container.scrollTop <= OV_TOP_SLACK;
}

// Settles with what `work` gives, or with null once `ms` have passed without an answer: a
// download that never answers counts as not fetched.
function ovWithin(ms, work) {
  return new Promise((resolve) => {
    let settled = false;
    const end = (value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve(value);
    };
    const timer = setTimeout(() => end(null), ms);
    Promise.resolve().then(work).then(end, () => end(null));
  });
}

// The answer's bytes as a picture, or null: only bytes of an image type that are that type's
// (ovIsPictureBytes) and decode as an image are one (a sign-in page or a portal answered with
// 200 is not). JPEG, longer side at most 1280; the bytes themselves when only the re-encoding
// fails.
async function ovPictureOf(blob) {
  const type = ovPictureType(blob && blob.type);
  if (!ovIsPictureBytes(type, await ovBlobHead(blob))) return null;
  let bitmap = null;
  try {
    bitmap = await createImageBitmap(blob);
  } catch (_) {
    return null;
  }
  if (!bitmap || !(bitmap.width > 0) || !(bitmap.height > 0)) return null;
  try {
    const scale = Math.min(1, OV_IMAGE_MAX_SIDE / Math.max(bitmap.width, bitmap.height));
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.round(bitmap.width * scale));
    canvas.height = Math.max(1, Math.round(bitmap.height * scale));
    canvas.getContext('2d').drawImage(bitmap, 0, 0, canvas.width, canvas.height);
    const encoded = canvas.toDataURL('image/jpeg', OV_IMAGE_QUALITY);
    if (typeof encoded === 'string' && encoded.startsWith('data:image/')) return encoded;
  } catch (_) {
  } finally {
    if (typeof bitmap.close === 'function') bitmap.close();
  }
  const own = await ovBlobToDataUrl(blob);
  return typeof own === 'string' && own.startsWith('data:' + type) ? own : null;
}

// A page image as a data address, or null when it is not fetched (no answer within the
// bound, an error status, bytes that are no image). Pictures are remembered for the page's
// lifetime; a failure is not, so the next sync asks again.
async function ovImgToDataUrl(url) {
  const cache = ovPageCache('__ovImgCache');
  if (cache.get(url)) return cache.get(url);
  const controller = typeof AbortController === 'function' ? new AbortController() : null;
  // The bound is the network's part: the answer and its bytes. Decoding them is the page's.
  const blob = await ovWithin(OV_PICTURE_WAIT_MS, async () => {
    const response = await fetch(url, { credentials: 'include', ...(controller ? { signal: controller.signal } : {}) });
    return response.ok ? response.blob() : null;
  });
  if (!blob && controller) controller.abort();
  const result = blob ? await ovPictureOf(blob) : null;
  if (result) cache.set(url, result);
  return result;
}

function ovBlobToDataUrl(blob) {
  return new Promise((resolve) => {
    try {
      const reader = new FileReader();
      reader.onload = () => resolve(typeof reader.result === 'string' ? reader.result : null);
      reader.onerror = () => resolve(null);
      reader.readAsDataURL(blob);
    } catch (_) {
      resolve(null);
    }
  });
}

// Images of captured HTML as data addresses, within a budget shared by the caller's turns.
// The HTML is parsed in a template, so nothing in it runs or loads.
async function ovInlineImages(html, budget) {
  if (!html || !html.includes('<img')) return html;
  const template = document.createElement('template');
  template.innerHTML = html;
  for (const img of template.content.querySelectorAll('img')) {
    const src = img.getAttribute('src') || '';
    if (!src || src.toLowerCase().startsWith('data:')) continue;
    if (budget.n <= 0) break;
    budget.n -= 1;
    const data = await ovImgToDataUrl(src);
    if (data) {
      img.setAttribute('src', data);
      img.removeAttribute('srcset');
    }
  }
  return template.innerHTML;
}

// A canvas source in a frame that may run its scripts but never shares the page's origin.
function ovCanvasFrame(source) {
  try {
    const holder = document.createElement('div');
    holder.className = 'ov-canvas-embed';
    const frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts allow-popups');
    frame.setAttribute('srcdoc', String(source));
    frame.setAttribute('style', OV_CANVAS_FRAME_STYLE);
    holder.appendChild(frame);
    return holder.outerHTML;
  } catch (_) {
    return '';
  }
}

// The canvas source behind a message's Code toggle; the message is switched back to its
// preview afterwards, also after a failure.
async function ovExtractCanvas(element) {
  const code = ovButtonLabelled(element, 'Code');
  if (!code) return null;
  let source = null;
  try {
    code.click();
    await ovSleep(OV_CODE_VIEW_WAIT_MS);
    for (const block of element.querySelectorAll('.cm-content')) {
      const text = ovVisibleText(block);
      if (!text.trim().startsWith('<')) continue;
      if (source === null || text.length > source.length) source = text;
    }
  } catch (_) {
    source = null;
  }
  try {
    const preview = ovButtonLabelled(element, 'Preview');
    if (preview) preview.click();
  } catch (_) {}
  return source !== null && ovCharCount(source) > OV_CANVAS_MIN_CHARS ? source : null;
}

// Every message of a long conversation: scrolls up to the beginning, gathering the messages
// as the page renders them, then inlines their images and appends their canvases.
async function collectAllDomTurns() {
  const container = findScrollContainer();
  const seen = new Set();
  let ordered = [];
  let idle = 0;
  const read = async () => {
    const batch = visibleDomTurns().filter((turn) => {
      if (seen.has(turn.key)) return false;
      seen.add(turn.key);
      return true;
    });
    for (const turn of batch) {
      if (turn.hasCanvas && !turn.canvasHtml) turn.canvasHtml = await ovExtractCanvas(turn.element);
    }
    if (batch.length) ordered = batch.concat(ordered);
    return batch.length;
  };
  for (let step = 0; step < OV_COLLECT_STEPS; step += 1) {
    idle = (await read()) ? 0 : idle + 1;
    if (ovAtTop(container) && idle >= OV_COLLECT_IDLE_STOP) break;
    ovScrollBack(container);
    await ovSleep(OV_COLLECT_PAUSE_MS);
  }
  await read();
  const budget = { n: OV_INLINE_IMAGE_BUDGET };
  const now = Date.now();
  const result = [];
  for (let i = 0; i < ordered.length; i += 1) {
    const turn = ordered[i];
    let renderedHtml = await ovInlineImages(turn.renderedHtml, budget);
    if (turn.canvasHtml) renderedHtml += ovCanvasFrame(turn.canvasHtml);
    result.push({
      role: turn.role, plainText: turn.plainText, renderedHtml, imageUrls: turn.imageUrls,
      createdAt: now - OV_PLACEHOLDER_AGE + i,
    });
  }
  return result;
}

// The signed-in user's access token for the web app's own endpoints, or empty text. It stays
// in the page: never posted, never logged.
async function getAccessToken() {
  try {
    const response = await fetch('/api/auth/session', {
      credentials: 'include', headers: { accept: 'application/json' },
    });
    if (!response.ok) return '';
    const session = await response.json();
    if (session && typeof session.accessToken === 'string' && session.accessToken) return session.accessToken;
    if (session && typeof session.access_token === 'string' && session.access_token) return session.access_token;
    return '';
  } catch (_) {
    return '';
  }
}

async function ovDownloadAddress(path, headers) {
  try {
    const response = await fetch(path, { credentials: 'include', headers });
    if (!response.ok) return null;
    const answer = await response.json();
    return answer && typeof answer.download_url === 'string' && answer.download_url ? answer.download_url : null;
  } catch (_) {
    return null;
  }
}

// One file id as a data address, or null.
async function ovAssetPicture(id, headers, conversationId) {
  let address = await ovWithin(OV_PICTURE_WAIT_MS,
    () => ovDownloadAddress('/backend-api/files/' + encodeURIComponent(id) + '/download', headers));
  if (!address && typeof conversationId === 'string' && conversationId) {
    // The form the service uses for its newer (sediment) pointers.
    address = await ovWithin(OV_PICTURE_WAIT_MS, () => ovDownloadAddress('/backend-api/files/download/' +
      encodeURIComponent(id) + '?conversation_id=' + encodeURIComponent(conversationId), headers));
  }
  return address ? ovImgToDataUrl(address) : null;
}

// The provider's image file ids of each turn as data addresses, appended to its imageUrls in
// the order of its ids. A few downloads run at once, each within its bound; those that fail
// count as missing, in all and by the node of their turn (whose stored pictures then stay for
// them). Ids go into the request paths as one encoded segment each.
async function resolveImagesForTurns(turns, conversationId) {
  const count = { asked: 0, missing: 0, byNode: {} };
  if (!Array.isArray(turns)) return count;
  const cache = ovPageCache('__ovAssetCache');
  const token = await getAccessToken();
  const headers = { accept: 'application/json' };
  if (token) headers.authorization = 'Bearer ' + token;
  // Every picture of the conversation, however many: a reply whose picture was never fetched
  // would be stored without it.
  const jobs = [];
  for (const turn of turns) {
    if (!turn || !Array.isArray(turn.assetPointers)) continue;
    const resolved = new Set();
    for (const id of turn.assetPointers) {
      if (typeof id !== 'string' || !id || resolved.has(id)) continue;
      resolved.add(id);
      jobs.push({ turn, id, data: null });
    }
  }
  count.asked = jobs.length;
  const asking = new Map();
  let next = 0;
  const worker = async () => {
    while (next < jobs.length) {
      const job = jobs[next++];
      if (cache.get(job.id)) {
        job.data = cache.get(job.id);
        continue;
      }
      // The same id on two turns is downloaded once.
      if (!asking.has(job.id)) asking.set(job.id, ovAssetPicture(job.id, headers, conversationId).catch(() => null));
      job.data = await asking.get(job.id);
      if (job.data) cache.set(job.id, job.data);
    }
  };
  await Promise.all(Array.from({ length: Math.min(OV_PICTURES_AT_ONCE, jobs.length) }, worker));
  for (const job of jobs) {
    if (job.data) {
      if (!Array.isArray(job.turn.imageUrls)) job.turn.imageUrls = [];
      if (!job.turn.imageUrls.includes(job.data)) job.turn.imageUrls.push(job.data);
    } else {
      count.missing += 1;
      const node = job.turn.sourceNodeId;
      if (typeof node === 'string' && node) count.byNode[node] = (count.byNode[node] || 0) + 1;
    }
  }
  return count;
}

function ovMessageId(element) {
  const own = element.getAttribute('data-message-id');
  if (own) return own;
  const above = element.parentElement && element.parentElement.closest('[data-message-id]');
  if (above) return above.getAttribute('data-message-id') || '';
  const below = element.querySelector('[data-message-id]');
  return below ? below.getAttribute('data-message-id') || '' : '';
}

// Canvases the conversation endpoint does not return: each is read from its message's code
// view (at most once per page), folded into the matching turn and handed to the artifact
// archive, even if the import itself is later refused.
async function enrichCanvasesForTurns(turns, service, remoteThreadId) {
  const list = Array.isArray(turns) ? turns : [];
  const cache = ovPageCache('__ovCanvasSrcCache');
  const handled = new Set();
  const artifacts = [];
  let found = 0;
  let extracted = 0;
  let matched = 0;
  try {
    for (let step = 0; step < OV_CANVAS_STEPS; step += 1) {
      const candidates = Array.from(document.querySelectorAll('[data-message-author-role="assistant"]'))
        .filter((element) => ovButtonLabelled(element, 'Code') || ovHasCanvasFrame(element));
      for (const element of candidates) {
        const text = ovNormalizeText(ovVisibleText(element.querySelector('.markdown') || element));
        if (ovCharCount(text) < OV_CANVAS_MIN_ANSWER || handled.has(text)) continue;
        handled.add(text);
        found += 1;
        const messageId = ovMessageId(element);
        const key = messageId || ovCutChars(text, OV_CANVAS_PREFIX_CHARS);
        let source;
        if (cache.has(key)) {
          source = cache.get(key);
        } else {
          source = await ovExtractCanvas(element);
          cache.set(key, source || null);
        }
        if (!source) continue;
        extracted += 1;
        artifacts.push({ textPrefix: ovCutChars(text, OV_CANVAS_PREFIX_CHARS), source, artifactType: 'html', messageId });
        const head = ovCutChars(text, OV_CANVAS_MATCH_CHARS);
        const turn = list.find((t) => {
          if (!t || t.role !== 'assistant') return false;
          const own = ovNormalizeText(t.plainText);
          return ovCharCount(own) > OV_CANVAS_MIN_ANSWER &&
            (own.startsWith(head) || text.startsWith(ovCutChars(own, OV_CANVAS_MATCH_CHARS)));
        });
        if (turn) {
          turn.renderedHtml = cleanMessageHtml(element) + ovCanvasFrame(source);
          matched += 1;
        }
      }
      const container = findScrollContainer();
      if (ovAtTop(container)) break;
      ovScrollBack(container);
      await ovSleep(OV_CANVAS_PAUSE_MS);
    }
  } catch (error) {
    callQuietly('debug_log', { message: '[canvas-enrich] error ' + (error && error.message ? error.message : String(error)) });
  }
  if (artifacts.length) postCommand('attach_provider_artifacts', { service, remoteThreadId, artifacts });
  callQuietly('debug_log', {
    message: '[canvas-enrich] found=' + found + ' extracted=' + extracted + ' matched=' + matched +
      ' artifacts=' + artifacts.length,
  });
}
