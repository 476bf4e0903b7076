// The peer of the tool-server benchmark: a stdio MCP server on the official TypeScript SDK
// with the same five tools and the same constant catalogue (its tool calls only answer).
// Run from a directory whose node_modules holds @modelcontextprotocol/sdk; the catalogue is
// the JSON file named by the first argument.
import { readFileSync } from 'node:fs';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import {
  CallToolRequestSchema,
  ListToolsRequestSchema,
} from '@modelcontextprotocol/sdk/types.js';

const { tools } = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const server = new Server(
  { name: 'peer', version: '1.0.0' },
  { capabilities: { tools: { listChanged: false } } },
);
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, async () => ({
  content: [{ type: 'text', text: 'not served' }],
  isError: true,
}));
await server.connect(new StdioServerTransport());
