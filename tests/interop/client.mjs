// Drives `tagmend mcp-serve` with the official MCP TypeScript client.
// Usage: node client.mjs TAGMEND_BIN BASE_URL API_KEY
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [tagmend, baseURL, apiKey] = process.argv.slice(2);
if (!tagmend || !baseURL || !apiKey) {
  console.error('usage: node client.mjs TAGMEND_BIN BASE_URL API_KEY');
  process.exit(2);
}

const transport = new StdioClientTransport({
  command: tagmend,
  args: ['mcp-serve'],
  env: { TAGMEND_API_KEY: apiKey, TAGMEND_API_URL: baseURL },
  stderr: 'inherit',
});
const client = new Client({ name: 'tagmend-interop', version: '1.0.0' });

async function check() {
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: 'tagmend', version: '0.2.0' });
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  assert.match(client.getInstructions() ?? '', /^PDF tools use organization credits\./);
  await client.ping();

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((tool) => tool.name),
    ['submit_pdf', 'get_pdf_job', 'retry_pdf_job', 'get_pdf_usage', 'download_pdf'],
  );
  const usageTool = tools.find((tool) => tool.name === 'get_pdf_usage');
  assert.deepEqual(usageTool.inputSchema, {
    type: 'object',
    properties: {},
    required: [],
    additionalProperties: false,
  });
  assert.equal(usageTool.annotations.readOnlyHint, true);

  const usage = await client.callTool({ name: 'get_pdf_usage', arguments: {} });
  assert.equal(usage.isError, false);
  const balances = usage.structuredContent;
  assert.equal(balances.pricing_model, 'annual_plus_purchased');
  assert.equal(balances.annual_remaining, 100);
  assert.equal(balances.purchased_remaining, 10);
  assert.equal(balances.available_documents, 110);
  assert.equal(balances.annual_term_end, '2027-12-31');
  assert.deepEqual(balances.standard_document, { max_bytes: 26214400, max_pages: 25 });
  assert.equal(balances.automatic_overage_charges, false);
  assert.equal(usage.content.length, 1);
  assert.equal(usage.content[0].type, 'text');
  assert.deepEqual(JSON.parse(usage.content[0].text), balances);
  assert.ok(!usage.content[0].text.includes(apiKey));

  const refused = await client.callTool({ name: 'get_pdf_job', arguments: { job_id: 'a/b' } });
  assert.equal(refused.isError, true);
  assert.deepEqual(refused.content, [{ type: 'text', text: 'invalid job ID' }]);
  assert.equal(refused.structuredContent, undefined);
}

let failed = false;
const timer = setTimeout(() => {
  console.error('interop check timed out');
  process.exit(1);
}, 60_000);
try {
  await check();
  console.log('interop check passed');
} catch (err) {
  console.error('interop check failed:', err);
  failed = true;
} finally {
  clearTimeout(timer);
  await client.close().catch(() => {});
}
process.exit(failed ? 1 : 0);
