// Child processes of a test: output captured in memory and in a log file, waits on output and on
// exit, and an end that takes the whole process tree with it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';

import { Feed, sleep } from './wait.mjs';

// Ids of every live descendant of `pid`, read from /proc.
function descendants(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;
    }
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(entry));
  }
  const out = [];
  const todo = [pid];
  while (todo.length) {
    for (const child of children.get(todo.pop()) ?? []) {
      out.push(child);
      todo.push(child);
    }
  }
  return out;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

function signal(pid, sig) {
  try {
    process.kill(pid, sig);
  } catch {
    // already gone
  }
}

// Ends `pid` and all its descendants: TERM first, KILL after `grace` ms for what is left.
export async function killTree(pid, { grace = 2000 } = {}) {
  const all = [pid, ...descendants(pid)];
  for (const p of all) signal(p, 'SIGTERM');
  const deadline = Date.now() + grace;
  while (Date.now() < deadline && all.some(alive)) await sleep(50);
  for (const p of [pid, ...descendants(pid), ...all]) signal(p, 'SIGKILL');
}

export class Proc {
  // `name` labels the log; `logFile` (optional) receives stdout and stderr as they come.
  constructor(name, command, args = [], { env = process.env, cwd, logFile, stdio } = {}) {
    this.name = name;
    this.command = command;
    this.args = args;
    this.stdout = '';
    this.stderr = '';
    this.lines = new Feed(); // {stream: 'stdout'|'stderr', text}
    this.exitStatus = null; // {code, signal} once ended
    this.child = spawn(command, args, { env, cwd, stdio: stdio ?? ['ignore', 'pipe', 'pipe'] });
    this.pid = this.child.pid;
    this.log = logFile ? fs.createWriteStream(logFile, { flags: 'a' }) : null;
    this.exited = new Promise((resolve) => {
      this.child.on('error', (error) => {
        this.stderr += `spawn failed: ${error.message}\n`;
        this.exitStatus = { code: null, signal: null, error };
        resolve(this.exitStatus);
      });
      this.child.on('close', (code, sig) => {
        this.exitStatus ??= { code, signal: sig };
        this.log?.end();
        resolve(this.exitStatus);
      });
    });
    for (const stream of ['stdout', 'stderr']) {
      const pipe = this.child[stream];
      if (!pipe) continue;
      let partial = '';
      pipe.setEncoding('utf8');
      pipe.on('data', (chunk) => {
        this[stream] += chunk;
        this.log?.write(chunk);
        partial += chunk;
        const parts = partial.split('\n');
        partial = parts.pop();
        for (const text of parts) this.lines.push({ stream, text });
      });
      pipe.on('end', () => {
        if (partial) this.lines.push({ stream, text: partial });
      });
    }
  }

  get running() {
    return this.exitStatus === null;
  }

  // Both streams, for failure messages.
  output() {
    return `--- ${this.name} stdout ---\n${this.stdout}--- ${this.name} stderr ---\n${this.stderr}`;
  }

  // The first output line (either stream, or `stream`) that matches `pattern` (RegExp or
  // substring). Rejects at once when the process ends without printing it.
  async waitForLine(pattern, { timeout = 10_000, stream } = {}) {
    const test = typeof pattern === 'string' ? (t) => t.includes(pattern) : (t) => pattern.test(t);
    const match = (l) => (!stream || l.stream === stream) && test(l.text);
    const gaveUp = new AbortController();
    const line = this.lines.next(match, { timeout, what: `${this.name} output ${pattern}`, signal: gaveUp.signal });
    const ended = this.exited.then(() => {
      const found = this.lines.items.find(match);
      if (found) return found;
      throw new Error(`${this.name} ended (${JSON.stringify(this.exitStatus)}) without printing ${pattern}\n${this.output()}`);
    });
    line.catch(() => {});
    ended.catch(() => {});
    try {
      return (await Promise.race([line, ended])).text;
    } finally {
      gaveUp.abort();
    }
  }

  // Resolves with {code, signal}, or rejects when the process is still running after `timeout` ms.
  async waitForExit({ timeout = 10_000 } = {}) {
    let timer;
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${this.name} still running after ${timeout} ms`)), timeout);
    });
    try {
      return await Promise.race([this.exited, limit]);
    } finally {
      clearTimeout(timer);
    }
  }

  async stop({ grace = 2000 } = {}) {
    if (this.running && this.pid) await killTree(this.pid, { grace });
    await this.exited;
  }
}

// Runs a command to its end; resolves with {code, signal, stdout, stderr}.
export async function run(command, args, { env, cwd, timeout = 20_000 } = {}) {
  const p = new Proc(command, command, args, { env, cwd });
  try {
    const status = await p.waitForExit({ timeout });
    return { ...status, stdout: p.stdout, stderr: p.stderr };
  } finally {
    await p.stop();
  }
}
