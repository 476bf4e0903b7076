// Drives `tagmend mcp-serve` with one of the official MCP TypeScript clients and checks the
// whole session: the handshake or discovery, the eight tools, a call of each against the
// sandbox, a tool error, the progress of slowed transfers, a wait for a slow job, and a folder
// of a dozen PDFs fixed over several calls by two sessions, the first stopped part way by its
// credit limit, that pay for each file once.
// Usage: node client.mjs CLIENT TAGMEND_BIN BASE_URL API_KEY WORK_DIR
//   CLIENT: sdk-1.32.2 | sdk-1.20.2 | v2-legacy | v2-auto | v2-pinned
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

const [kind, tagmend, baseURL, apiKey, workDir] = process.argv.slice(2);
if (!kind || !tagmend || !baseURL || !apiKey || !workDir) {
  console.error('usage: node client.mjs CLIENT TAGMEND_BIN BASE_URL API_KEY WORK_DIR');
  process.exit(2);
}

// The clients give the server a few variables of their own environment, HOME among them: the
// server gets the private home of tests/interop/run.sh by name, so that its ledger of paid
// jobs never lands in the caller's.
const home = {};
for (const name of ['HOME', 'XDG_STATE_HOME', 'XDG_CONFIG_HOME']) {
  assert.ok(process.env[name], `${name} must name the test's own folder`);
  home[name] = process.env[name];
}
// The server's environment: the key and address, and `extra` (a credit limit, the folders).
const serverParams = (extra = {}) => ({
  command: tagmend,
  args: ['mcp-serve'],
  env: { ...home, TAGMEND_API_KEY: apiKey, TAGMEND_API_URL: baseURL, ...extra },
  stderr: 'inherit',
});
const clientInfo = { name: 'tagmend-interop', version: '1.0.0' };

// The client, its transport, and the protocol version and era the session should settle on.
async function connect(extra = {}) {
  if (kind.startsWith('sdk-')) {
    const pkg = kind === 'sdk-1.32.2' ? '@modelcontextprotocol/sdk' : 'sdk-1.20.2';
    const { Client } = await import(`${pkg}/client/index.js`);
    const { StdioClientTransport } = await import(`${pkg}/client/stdio.js`);
    const client = new Client(clientInfo);
    const transport = new StdioClientTransport(serverParams(extra));
    await client.connect(transport);
    const version = kind === 'sdk-1.32.2' ? '2025-11-25' : '2025-06-18';
    return { client, transport, version, modern: false };
  }
  const { Client } = await import('@modelcontextprotocol/client');
  const { StdioClientTransport } = await import('@modelcontextprotocol/client/stdio');
  const mode = { 'v2-legacy': 'legacy', 'v2-auto': 'auto', 'v2-pinned': { pin: '2026-07-28' } }[kind];
  assert.ok(mode, `unknown client ${kind}`);
  const client = new Client(clientInfo, { versionNegotiation: { mode } });
  const transport = new StdioClientTransport(serverParams(extra));
  await client.connect(transport);
  const modern = kind !== 'v2-legacy';
  assert.equal(client.getNegotiatedProtocolVersion(), modern ? '2026-07-28' : '2025-11-25');
  return { client, transport, version: undefined, modern };
}

async function check() {
  const { client, transport, modern } = await connect();
  try {
    const { icons, ...identity } = client.getServerVersion();
    assert.deepEqual(identity, { name: 'tagmend', title: 'tagmend PDF remediation', version: '0.2.0' });
    checkIcons(icons);
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    assert.match(client.getInstructions() ?? '', /^PDF tools use organization credits\./);
    if (!modern) await client.ping();

    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((tool) => tool.name),
      [
        'submit_pdf',
        'get_pdf_job',
        'retry_pdf_job',
        'get_pdf_usage',
        'download_pdf',
        'wait_for_pdf_job',
        'plan_pdf_folder',
        'fix_pdf_folder',
      ],
    );
    for (const tool of tools) checkIcons(tool.icons);
    for (const tool of tools) {
      assert.deepEqual(
        Object.keys(tool.inputSchema).sort(),
        ['additionalProperties', 'properties', 'required', 'type'],
        tool.name,
      );
    }
    assert.deepEqual(Object.keys(tools[0].inputSchema.properties), ['file_path', 'url']);
    // Hosts show the titles in place of the names.
    assert.deepEqual(
      tools.map((tool) => tool.title),
      [
        'Submit PDF for remediation',
        'Get PDF job',
        'Retry PDF job',
        'Get PDF usage',
        'Download PDF',
        'Wait for PDF job',
        'Plan a PDF folder',
        'Fix a PDF folder',
      ],
    );
    const fix = tools.find((t) => t.name === 'fix_pdf_folder');
    assert.equal(fix.annotations.destructiveHint, true);
    assert.deepEqual(fix.inputSchema.required, ['folder']);
    assert.equal(fix.inputSchema.properties.recursive.type, 'boolean');
    assert.equal(fix.inputSchema.properties.wait_seconds.maximum, 50);
    assert.equal(tools.find((t) => t.name === 'plan_pdf_folder').annotations.readOnlyHint, true);
    assert.equal(tools.find((t) => t.name === 'get_pdf_usage').annotations.readOnlyHint, true);
    const wait = tools.find((t) => t.name === 'wait_for_pdf_job');
    assert.equal(wait.annotations.readOnlyHint, true);
    assert.deepEqual(wait.inputSchema.required, ['job_id']);
    assert.equal(wait.inputSchema.properties.wait_seconds.maximum, 50);

    const call = async (name, args) => {
      const result = await client.callTool({ name, arguments: args });
      assert.equal(result.content.length, 1, name);
      assert.equal(result.content[0].type, 'text', name);
      assert.ok(!result.content[0].text.includes(apiKey), name);
      return result;
    };
    const ok = async (name, args) => {
      const result = await call(name, args);
      assert.equal(result.isError, false, `${name}: ${result.content[0].text}`);
      assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
      return result.structuredContent;
    };

    const usage = await ok('get_pdf_usage', {});
    assert.equal(usage.pricing_model, 'annual_plus_purchased');
    assert.deepEqual(usage.standard_document, { max_bytes: 26214400, max_pages: 25 });

    // A review outcome can be retried and has an artifact to download.
    const pdf = join(workDir, `${kind}-review.pdf`);
    copyFileSync(join(workDir, 'one-page.pdf'), pdf);
    const submitted = await ok('submit_pdf', { file_path: pdf });
    assert.equal(submitted.status, 'queued');
    const jobID = submitted.job_id;
    let job;
    for (let i = 0; i < 100; i++) {
      job = await ok('get_pdf_job', { job_id: jobID });
      if (job.status === 'needs_human_review') break;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.equal(job.status, 'needs_human_review');
    assert.equal(job.retry_available, true);

    const output = join(workDir, `${kind}-out.pdf`);
    const saved = await ok('download_pdf', { job_id: jobID, output_path: output });
    assert.deepEqual(saved, {
      credit_returned: true,
      job_id: jobID,
      output_path: output,
      status: 'needs_human_review',
    });
    assert.match(readFileSync(output, 'latin1'), /^%PDF-1\.\d/);

    const retried = await ok('retry_pdf_job', { job_id: jobID });
    assert.equal(retried.job_id, jobID);
    assert.equal(retried.status, 'queued');

    const refused = await call('get_pdf_job', { job_id: 'a/b' });
    assert.equal(refused.isError, true);
    assert.equal(refused.content[0].text, 'invalid job ID');
    assert.equal(refused.structuredContent, undefined);

    const notPDF = await call('submit_pdf', { file_path: join(workDir, 'client.mjs') });
    assert.equal(notPDF.isError, true);
    assert.equal(notPDF.content[0].text, 'file_path is not a PDF file');

    await checkProgress(client, transport);
    await checkWait(client, transport, ok);
  } finally {
    await client.close().catch(() => {});
  }
  await checkFolder();
}

// One icon, the bundle's picture as an SVG in a data URI.
function checkIcons(icons) {
  assert.equal(icons?.length, 1, JSON.stringify(icons));
  assert.equal(icons[0].mimeType, 'image/svg+xml');
  assert.deepEqual(icons[0].sizes, ['any']);
  const prefix = 'data:image/svg+xml;base64,';
  assert.ok(icons[0].src.startsWith(prefix));
  assert.match(Buffer.from(icons[0].src.slice(prefix.length), 'base64').toString(), /^<svg [^>]*viewBox="0 0 512 512"/);
}

// The requests the sandbox received since the last look, as "METHOD PATH".
async function takeRequests() {
  const sandbox = baseURL.replace(/\/api\/v1$/, '');
  const reply = await fetch(`${sandbox}/_sandbox/requests`);
  const requests = (await reply.json()).map((r) => `${r.method} ${r.target}`);
  await fetch(`${sandbox}/_sandbox/requests`, { method: 'DELETE' });
  return requests;
}

// A folder of a dozen PDFs, each job of which reads "processing" once: the first session may
// spend 5 credits and works the folder over several calls of 4 seconds until only the files
// its limit held back are left; a second session fixes those, the finished files skipped. The
// folders the tools may use are the test's own, and a folder outside them is refused.
async function checkFolder() {
  const folder = join(workDir, `${kind}-folder`);
  mkdirSync(folder);
  const names = [];
  for (let i = 1; i <= 12; i++) {
    const name = `doc-${String(i).padStart(2, '0')}-reads-1.pdf`;
    names.push(name);
    // A real PDF, each with a content of its own: a comment after its end.
    writeFileSync(join(folder, name), Buffer.concat([readFileSync(join(workDir, 'one-page.pdf')),
                                                     Buffer.from(`% ${kind} ${name}\n`)]));
  }
  const folders = { TAGMEND_MCP_FOLDERS: workDir };
  await takeRequests();

  // Calls fix_pdf_folder until it says the folder is finished; the results in order.
  const work = async (client, transport) => {
    const results = [];
    for (let calls = 0; calls < 20; calls++) {
      const progress = [];
      const params = { name: 'fix_pdf_folder', arguments: { folder, wait_seconds: 4 } };
      const options = { onprogress: (p) => progress.push(p), resetTimeoutOnProgress: true };
      const result = kind.startsWith('sdk-')
        ? await client.callTool(params, undefined, options)
        : await client.callTool(params, options);
      assert.equal(result.isError, false, JSON.stringify(result.content));
      assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
      const run = result.structuredContent;
      assert.equal(run.total_files, 12);
      for (const p of progress) assert.ok(p.total === 12 && p.progress <= 12, JSON.stringify(p));
      results.push({ run, note: result.content[1]?.text ?? '' });
      if (run.finished) return results;
      assert.match(results.at(-1).note, /call fix_pdf_folder again with the same arguments/i);
    }
    assert.fail('the folder was not finished in 20 calls');
  };
  const spent = (results) => results.reduce((sum, { run }) => sum + run.credits_spent, 0);

  const first = await connect({ ...folders, TAGMEND_MCP_CREDIT_LIMIT: '5' });
  try {
    const call = (name, args) => first.client.callTool({ name, arguments: args });
    const plan = await call('plan_pdf_folder', { folder });
    assert.equal(plan.isError, false, JSON.stringify(plan.content));
    assert.equal(plan.structuredContent.total_files, 12);
    assert.equal(plan.structuredContent.actions.submit, 12);
    assert.equal(plan.structuredContent.credits, 12);
    assert.equal(plan.structuredContent.session_credits_left, 5);
    assert.match(plan.content[1].text, /^Fixing this folder takes 12 credits and this session may reserve 5 more/);

    const outside = await call('fix_pdf_folder', { folder: dirname(workDir) });
    assert.equal(outside.isError, true);
    assert.equal(
      outside.content[0].text,
      `folder must lie inside one of the folders the tools may use (TAGMEND_MCP_FOLDERS, or the bundle's setting): ${workDir}`,
    );
    const tooMuch = await call('fix_pdf_folder', { folder, max_credits: 6 });
    assert.equal(tooMuch.isError, true);
    assert.match(tooMuch.content[0].text, /^max_credits must not exceed the 5 credits this session may still reserve/);

    const results = await work(first.client, first.transport);
    assert.ok(results.length >= 2, `one call did it all: ${JSON.stringify(results)}`);
    assert.equal(spent(results), 5);
    const last = results.at(-1);
    assert.equal(last.run.statuses.held, 7, JSON.stringify(last.run));
    assert.equal(last.run.statuses.completed + last.run.statuses.skipped, 5, JSON.stringify(last.run));
    assert.equal(last.run.session_credits_left, 0);
    assert.match(last.note, /^No credit was left for 7 files: this session's credit limit/);
  } finally {
    await first.client.close().catch(() => {});
  }
  assert.equal((await takeRequests()).filter((r) => r === 'POST /api/v1/jobs').length, 5);

  const second = await connect(folders);
  try {
    const results = await work(second.client, second.transport);
    assert.equal(spent(results), 7);
    const last = results.at(-1).run;
    assert.equal(last.statuses.held, 0, JSON.stringify(last));
    assert.equal(last.statuses.completed + last.statuses.skipped, 12, JSON.stringify(last));
    assert.equal(results.at(-1).note, '');
    // The files the first session finished were skipped, never sent again.
    assert.ok(results[0].run.statuses.skipped >= 5, JSON.stringify(results[0].run));
  } finally {
    await second.client.close().catch(() => {});
  }
  assert.equal((await takeRequests()).filter((r) => r === 'POST /api/v1/jobs').length, 7);
  for (const name of names) {
    const output = join(folder, name.replace(/\.pdf$/, '_fixed.pdf'));
    assert.ok(existsSync(output), output);
    assert.match(readFileSync(output, 'latin1'), /% remediated by tagmend-sandbox/);
  }
}

// Slowed transfers report their progress to a client that asks for it: increasing byte
// counts up to the total, all of them before the call's result. The order is checked on the
// wire: the clients hand notifications to their handlers asynchronously, so that a handler
// may run after the result it came before.
async function checkProgress(client, transport) {
  const sandbox = baseURL.replace(/\/api\/v1$/, '');
  const script = async (body) => {
    const reply = await fetch(`${sandbox}/_sandbox/script`, { method: 'POST', body: JSON.stringify(body) });
    assert.equal(reply.status, 200, await reply.text());
  };
  const wire = [];
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    wire.push(message);
    deliver.call(transport, message, extra);
  };
  const answered = [];
  const callWithProgress = async (name, args) => {
    const onprogress = () => {};
    const params = { name, arguments: args };
    const start = wire.length;
    const result = kind.startsWith('sdk-')
      ? await client.callTool(params, undefined, { onprogress })
      : await client.callTool(params, { onprogress });
    assert.equal(result.isError, false, `${name}: ${result.content[0].text}`);
    // The clients use the request's id as its progress token.
    const answer = wire.findIndex((m, i) => i >= start && m.id !== undefined && m.result);
    assert.ok(answer >= 0, name);
    const token = wire[answer].id;
    answered.push({ name, token, answer });
    const values = wire
      .slice(start, answer)
      .filter((m) => m.method === 'notifications/progress' && m.params.progressToken === token)
      .map((m) => m.params);
    assert.ok(values.length >= 2, `${name}: ${JSON.stringify(values)}`);
    for (let i = 1; i < values.length; i++) {
      assert.ok(values[i].progress > values[i - 1].progress, `${name}: ${JSON.stringify(values)}`);
    }
    const last = values[values.length - 1];
    assert.equal(last.progress, last.total, `${name}: ${JSON.stringify(values)}`);
    return { result, total: last.total };
  };

  // An upload of 24 MiB that the service holds back before reading: it waits on a full
  // connection for 1.5 s.
  const big = join(workDir, `${kind}-big.pdf`);
  copyFileSync(join(workDir, 'big.pdf'), big);
  await script({
    method: 'POST',
    path: '/api/v1/jobs',
    read_stall_ms: 1500,
    status: 202,
    body: JSON.stringify({ job_id: 'S1', status: 'queued' }),
  });
  const upload = await callWithProgress('submit_pdf', { file_path: big });
  assert.equal(upload.result.structuredContent.job_id, 'S1');
  assert.ok(upload.total > 24 * 1024 * 1024, String(upload.total));

  // A 1 MiB artifact sent in 64 KiB pieces, 60 ms apart.
  await script([
    { method: 'GET', path: '/api/v1/jobs/D1', body: JSON.stringify({ job_id: 'D1', status: 'completed' }) },
    { method: 'GET', path: '/api/v1/jobs/D1/pdf', body_bytes: 1048576, pdf: true, pace_ms: 60 },
  ]);
  const output = join(workDir, `${kind}-slow.pdf`);
  const download = await callWithProgress('download_pdf', { job_id: 'D1', output_path: output });
  assert.equal(download.total, 1048576);

  // Nothing comes for a call after its result: the server answers in order, so what it would
  // have sent for those calls arrives before the result of one more.
  await client.callTool({ name: 'get_pdf_usage', arguments: {} });
  for (const { name, token, answer } of answered) {
    const late = wire.filter(
      (m, i) => i > answer && m.method === 'notifications/progress' && m.params.progressToken === token,
    );
    assert.deepEqual(late, [], `${name}: progress after the result`);
  }
}

// wait_for_pdf_job on slow jobs, with a progress token: it reads the job every 3 seconds and
// reports each read as progress (seconds waited of those asked for), all before its result;
// it returns the final job as soon as the job ends, and the job as it stands, with a second
// text that says to call again, when the time asked for is up.
async function checkWait(client, transport, ok) {
  const wire = [];
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    wire.push(message);
    deliver.call(transport, message, extra);
  };
  const waitFor = async (args) => {
    const params = { name: 'wait_for_pdf_job', arguments: args };
    const onprogress = () => {};
    const start = wire.length;
    // The clients' own request timeout is reset by each progress notification.
    const options = { onprogress, resetTimeoutOnProgress: true };
    const result = kind.startsWith('sdk-')
      ? await client.callTool(params, undefined, options)
      : await client.callTool(params, options);
    assert.equal(result.isError, false, JSON.stringify(result.content));
    assert.ok(!JSON.stringify(result).includes(apiKey));
    const answer = wire.findIndex((m, i) => i >= start && m.id !== undefined && m.result);
    assert.ok(answer >= 0);
    const token = wire[answer].id;
    const progress = wire
      .slice(start, answer)
      .filter((m) => m.method === 'notifications/progress' && m.params.progressToken === token)
      .map((m) => m.params);
    return { result, progress };
  };

  // Two reads report "processing", the third the end: the job is final after about 6 s.
  const slow = await ok('submit_pdf', { url: 'https://e.test/slow-reads-2.pdf' });
  const ended = await waitFor({ job_id: slow.job_id });
  assert.equal(ended.result.structuredContent.status, 'completed');
  assert.equal(ended.result.structuredContent.job_id, slow.job_id);
  assert.equal(ended.result.content.length, 1);
  assert.deepEqual(JSON.parse(ended.result.content[0].text), ended.result.structuredContent);
  assert.ok(ended.progress.length >= 2, JSON.stringify(ended.progress));
  for (let i = 0; i < ended.progress.length; i++) {
    assert.equal(ended.progress[i].total, 45, JSON.stringify(ended.progress));
    if (i > 0) assert.ok(ended.progress[i].progress > ended.progress[i - 1].progress);
  }
  // The final record came as the job ended, before the 45 s were up.
  assert.ok(ended.progress[ended.progress.length - 1].progress < 45, JSON.stringify(ended.progress));

  // A job that never ends: the job as it stands when the 4 s are up, and the advice to wait on.
  const stuck = await ok('submit_pdf', { url: 'https://e.test/stuck.pdf' });
  const pending = await waitFor({ job_id: stuck.job_id, wait_seconds: 4 });
  assert.equal(pending.result.structuredContent.status, 'processing');
  assert.deepEqual(JSON.parse(pending.result.content[0].text), pending.result.structuredContent);
  assert.equal(pending.result.content.length, 2);
  assert.match(pending.result.content[1].text, /call wait_for_pdf_job again with the same job_id/);
  assert.ok(pending.progress.length >= 1, JSON.stringify(pending.progress));
  for (const p of pending.progress) assert.ok(p.total === 4 && p.progress <= 4, JSON.stringify(p));

  // A job ID that cannot be one is refused before anything is read.
  const refused = await client.callTool({ name: 'wait_for_pdf_job', arguments: { job_id: 'a/b' } });
  assert.equal(refused.isError, true);
  assert.equal(refused.content[0].text, 'invalid job ID');
}

const timer = setTimeout(() => {
  console.error(`${kind}: interop check timed out`);
  process.exit(1);
}, 220_000);
try {
  await check();
  console.log(`${kind}: interop check passed`);
  clearTimeout(timer);
  process.exit(0);
} catch (err) {
  console.error(`${kind}: interop check failed:`, err);
  process.exit(1);
}
