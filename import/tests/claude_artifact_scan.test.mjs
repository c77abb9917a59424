// The Claude drawings scan in a jsdom page that imitates a Claude conversation page: widget
// drawings (an iframe of the widget host and an inspector toggle that shows the widget's code),
// drawing files (cells whose component records hold the sandbox path), the conversation tree
// with marker messages, and the sandbox endpoint that answers 503 while it starts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { json, logs, page, render, reports, runIn } from './index_page.mjs';

const CONV = '7e0c2a54-93b1-4d6e-8f2a-1c9b3d5e7f60';
const ORG = 'b1f6a9d4-2c3e-4f70-9a1b-5e8d7c6b4a30';
const ROOT = '00000000-0000-4000-8000-000000000000';
const PLACEHOLDER = 'This block is not supported on your current device yet.';
const scan = render({ script: 'claude_artifact_scan', remoteThreadId: CONV });

const WIDGET = '<svg viewBox="0 0 10 10"><circle cx="5" cy="5" r="4" fill="teal"/></svg><p>a "quoted" `tick`</p>';
const widgetCode = (source) => '{"title": "Chart", "widget_code": `' +
  source.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/`/g, '\\`').replace(/\n/g, '\\n') + '`}';

function message(uuid, parent, sender, index, text, extra = {}) {
  return { uuid, parent_message_uuid: parent, sender, index, text: '', created_at: '2025-11-02T10:00:00Z',
           content: [{ type: 'text', text }], ...extra };
}

// Three assistant replies: the first and the last carry the drawing placeholder.
const TREE = {
  name: 'Drawings', current_leaf_message_uuid: 'a-3',
  chat_messages: [
    message('h-1', ROOT, 'human', 0, 'Draw a circle'),
    message('a-1', 'h-1', 'assistant', 1, ' Here is a circle:', { content: [
      { type: 'text', text: ' Here is a circle:' }, { type: 'text', text: PLACEHOLDER }] }),
    message('h-2', 'a-1', 'human', 2, 'Thanks'),
    message('a-2', 'h-2', 'assistant', 3, 'You are welcome.'),
    message('h-3', 'a-2', 'human', 4, 'Now a chart file'),
    message('a-3', 'h-3', 'assistant', 5, 'The chart:', { content: [
      { type: 'text', text: 'The chart:' }, { type: 'text', text: PLACEHOLDER }, { type: 'text', text: PLACEHOLDER }] }),
    message('a-x', 'h-3', 'assistant', 6, 'An abandoned branch ' + PLACEHOLDER),
  ],
};

function drawingPage({ html, sandbox = [503, 503, 'ok'], tree = TREE }) {
  const SVG_FILE = '<svg xmlns="http://www.w3.org/2000/svg" width="200" height="100"><rect width="200" height="100"/></svg>';
  const p = page({
    url: `https://claude.ai/chat/${CONV}`,
    html,
    routes: [
      ['GET', /^\/api\/organizations$/, json([{ id: 1, uuid: 'old', capabilities: [] }, { id: 2, uuid: ORG, capabilities: ['chat'] }])],
      ['GET', new RegExp(`^/api/organizations/${ORG}/chat_conversations/${CONV}\\?tree=True&rendering_mode=messages$`), json(tree)],
      ['GET', new RegExp(`^/api/organizations/${ORG}/conversations/${CONV}/wiggle/download-file\\?path=`),
       sandbox.map((a) => (a === 'ok' ? new Response(SVG_FILE, { status: 200 }) : a))],
    ],
  });
  // The inspector shows the widget's code while it is open.
  for (const button of p.w.document.querySelectorAll('button[data-code]')) {
    button.addEventListener('click', () => {
      const open = button.parentElement.querySelector('code');
      if (open) open.remove();
      else {
        const code = p.w.document.createElement('code');
        code.textContent = button.getAttribute('data-code');
        button.parentElement.appendChild(code);
      }
    });
  }
  // The page framework's component record of each file cell, its path a few levels up.
  for (const cell of p.w.document.querySelectorAll('.artifact-block-cell')) {
    const path = cell.getAttribute('data-path');
    const top = { memoizedProps: { artifact: { file: { path } } }, return: null };
    const middle = { memoizedProps: { className: 'x', children: [{ deep: 1 }] }, return: top };
    cell['__reactFiber$abc123'] = { memoizedProps: { onClick() {} }, return: middle };
  }
  return p;
}

const widgetHtml = (code) => `<div class="font-claude-response"><div class="widget">
  <div><iframe src="https://a1b2.claudeusercontent.com/widget"></iframe><iframe src="https://a1b2.claudeusercontent.com/other"></iframe></div>
  <button aria-label="View request/response" data-code='${code.replace(/'/g, '&#39;')}'></button></div></div>`;
const fileHtml = (path) => `<div class="font-claude-response"><div class="artifact-block-cell" data-path="${path}">chart</div></div>`;

test('widget and file drawings are read and paired with the marker replies from the end', async () => {
  const p = drawingPage({ html: widgetHtml(widgetCode(WIDGET)) + fileHtml('/mnt/user-data/outputs/chart.svg') +
                                fileHtml('/mnt/user-data/outputs/photo.png') });
  await runIn(p, scan);
  const [sent] = reports(p, 'attach_provider_artifacts');
  assert.equal(sent.service, 'claude');
  assert.equal(sent.remoteThreadId, CONV);
  assert.equal(sent.artifacts.length, 2);
  assert.deepEqual(sent.artifacts[0], { textPrefix: 'Here is a circle:\n\n*🎨 Claude drawing*', source: WIDGET,
                                        artifactType: 'html', messageId: 'a-1' });
  assert.equal(sent.artifacts[1].artifactType, 'svg');
  assert.equal(sent.artifacts[1].messageId, 'a-3');
  assert.ok(sent.artifacts[1].source.startsWith('<svg xmlns'));
  // The sandbox path went as one encoded query value; two 503 answers were waited out.
  const downloads = p.requests.filter((r) => r.url.includes('/wiggle/download-file'));
  assert.equal(downloads.length, 3);
  assert.ok(downloads[0].url.endsWith('?path=%2Fmnt%2Fuser-data%2Foutputs%2Fchart.svg'));
  assert.deepEqual(p.waits, [900, 250, 2500, 2500]);
  assert.equal(p.w.document.querySelectorAll('code').length, 0);  // the inspector closed again
  assert.ok(logs(p).includes('[claude-artifacts] drawings rendered=2 extracted=2'));
});

test('more drawings than markers: the first go without a reply; short or unreadable sources are dropped', async () => {
  const one = (source) => widgetHtml(widgetCode(source));
  const long = 'x'.repeat(41);
  const p = drawingPage({
    html: one(long) + one(' ' + 'y'.repeat(40) + ' ') + one(long.replace('x', 'z')) + fileHtml('/mnt/a/b.HTML'),
    sandbox: [404],
  });
  await runIn(p, scan);
  const [sent] = reports(p, 'attach_provider_artifacts');
  // Units: three widgets and one file; markers a-1 and a-3 pair with the last two units.
  assert.deepEqual(sent.artifacts.map((a) => [a.source.slice(0, 1), a.messageId, a.textPrefix === '']),
                   [['x', '', true], ['z', 'a-1', false]]);
  assert.equal(p.requests.filter((r) => r.url.includes('/wiggle/')).length, 1);  // 404: no retry
  assert.ok(logs(p).includes('[claude-artifacts] drawings rendered=4 extracted=2'));
});

test('nothing rendered, nothing reachable, or the tree unreadable', async () => {
  const none = drawingPage({ html: '<div class="font-claude-response">hi</div><iframe src="https://example.com/"></iframe>' });
  await runIn(none, scan);
  assert.equal(none.waits.filter((ms) => ms === 1000).length, 29);
  assert.deepEqual(logs(none), [`[claude-artifacts] no rendered drawings found (fcr=1 iframes=1 cells=0 url=/chat/${CONV.slice(0, 44)})`]);
  assert.deepEqual(reports(none, 'attach_provider_artifacts'), []);

  const unreachable = drawingPage({ html: '<div><iframe src="https://w.claudeusercontent.com/"></iframe></div>' +
                                          '<div class="artifact-block-cell">no fiber</div>' });
  await runIn(unreachable, scan);
  assert.deepEqual(logs(unreachable), ['[claude-artifacts] drawings present but neither inspector nor file path reachable']);

  const noCode = drawingPage({ html: widgetHtml('{"widget_code": "no backticks"}') });
  await runIn(noCode, scan);
  assert.deepEqual(reports(noCode, 'attach_provider_artifacts'), []);
  assert.ok(logs(noCode).includes('[claude-artifacts] drawings rendered=1 extracted=0'));

  const broken = drawingPage({ html: widgetHtml(widgetCode(WIDGET)), tree: null });
  broken.w.fetch = async (url) => {
    broken.requests.push({ url: String(url) });
    return new Response('<html>Just a moment...</html>', { status: 200 });
  };
  await runIn(broken, scan);
  assert.ok(logs(broken).some((l) => l.startsWith('[claude-artifacts] api fetch failed: ')));
  const [sent] = reports(broken, 'attach_provider_artifacts');
  assert.deepEqual(sent.artifacts.map((a) => [a.messageId, a.textPrefix]), [['', '']]);
});
