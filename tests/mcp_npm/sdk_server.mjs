// A small MCP server on the SDK for the client's tests.
//   node sdk_server.mjs stdio        over standard input and output
//   node sdk_server.mjs http PORT    streamable HTTP with JSON replies on 127.0.0.1:PORT/mcp
// It lists its tools over two pages (nextCursor "p2"); the tool "forget" makes the HTTP server
// drop every session, so the next request meets 404.
import { randomUUID } from "node:crypto";
import http from "node:http";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import {
  CallToolRequestSchema,
  ListToolsRequestSchema,
} from "@modelcontextprotocol/sdk/types.js";

const sessions = new Map();

function makeServer() {
  const server = new Server({ name: "sdk-test", version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    if (request.params?.cursor === "p2") {
      return { tools: [{ name: "forget", inputSchema: { type: "object" } }] };
    }
    return {
      tools: [{ name: "shout", description: "Upper-cases its text",
                inputSchema: { type: "object", properties: { text: { type: "string" } } } }],
      nextCursor: "p2",
    };
  });
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    if (request.params.name === "forget") {
      setImmediate(() => sessions.clear());
      return { content: [{ type: "text", text: "forgotten" }] };
    }
    const text = String(request.params.arguments?.text ?? "");
    return { content: [{ type: "text", text: text.toUpperCase() }] };
  });
  return server;
}

if (process.argv[2] === "stdio") {
  await makeServer().connect(new StdioServerTransport());
} else {
  const port = Number(process.argv[3]);
  http.createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const text = Buffer.concat(chunks).toString("utf8");
    const body = text ? JSON.parse(text) : undefined;
    const id = req.headers["mcp-session-id"];
    let transport = id ? sessions.get(id) : undefined;
    if (!transport) {
      if (id || req.method !== "POST" || body?.method !== "initialize") {
        res.writeHead(404).end();
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: true,
        onsessioninitialized: (sid) => sessions.set(sid, transport),
      });
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  }).listen(port, "127.0.0.1");
}
