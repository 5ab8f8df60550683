// Writes the .proto files of LiveKit's signalling messages from the descriptors published in the
// npm package @livekit/protocol (which ships generated code, not the .proto sources). Only the
// types reachable from SignalRequest and SignalResponse are kept, each in the file it came from.
//
//   node tools/export-proto.mjs OUT_DIR
//
// Field numbers, names, types and enum values are LiveKit's; only comments and options are lost.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'package.json'));
// The package exports only its entry point (dist/index.*); its folder is one level up.
const pkgDir = path.dirname(path.dirname(require.resolve('@livekit/protocol')));
const pkg = JSON.parse(fs.readFileSync(path.join(pkgDir, 'package.json'), 'utf8'));
const genDir = path.join(pkgDir, 'src', 'gen');
const { proto3 } = await import('@bufbuild/protobuf');
const outDir = process.argv[2];
if (!outDir) {
  console.error('usage: node tools/export-proto.mjs OUT_DIR');
  process.exit(2);
}

// Which generated module (and so which .proto file) defines each type.
const fileOf = new Map();
const header = new Map();
for (const name of fs.readdirSync(genDir).filter((f) => f.endsWith('_pb.js'))) {
  const file = path.join(genDir, name);
  const text = fs.readFileSync(file, 'utf8');
  const m = text.match(/@generated from file (\S+) \(package (\S+), syntax (\S+)\)/);
  if (!m) continue;
  header.set(m[1], text.slice(0, text.indexOf('// @generated')).trimEnd());
  const mod = await import(pathToFileURL(file).href);
  for (const value of Object.values(mod)) {
    if (value && typeof value.typeName === 'string') {
      fileOf.set(value.typeName, { proto: m[1], type: value });
    } else if (value && typeof value === 'object') {
      // Enums are exported as plain objects; their descriptor hangs off the object.
      let type = null;
      try { type = proto3.getEnumType(value); } catch { /* not an enum */ }
      if (type) fileOf.set(type.typeName, { proto: m[1], type });
    }
  }
}

const { SignalRequest, SignalResponse } = await import(pathToFileURL(path.join(genDir, 'livekit_rtc_pb.js')).href);

const scalarNames = {
  1: 'double', 2: 'float', 3: 'int64', 4: 'uint64', 5: 'int32', 6: 'fixed64', 7: 'fixed32', 8: 'bool',
  9: 'string', 12: 'bytes', 13: 'uint32', 15: 'sfixed32', 16: 'sfixed64', 17: 'sint32', 18: 'sint64',
};
const wellKnown = { 'google.protobuf.Timestamp': 'google/protobuf/timestamp.proto' };

// Walk the type graph from the two signalling envelopes.
const wanted = new Map();
function visit(type) {
  if (wanted.has(type.typeName)) return;
  wanted.set(type.typeName, type);
  if (!type.fields) return; // enum
  for (const f of type.fields.list()) {
    if (f.kind === 'message' || f.kind === 'enum') visit(f.T);
    if (f.kind === 'map' && (f.V.kind === 'message' || f.V.kind === 'enum')) visit(f.V.T);
  }
}
visit(SignalRequest);
visit(SignalResponse);

// A nested type ("livekit.VideoLayer.Mode") is written inside its parent, as in the original.
const parentOf = (name) => name.slice(0, name.lastIndexOf('.'));
const shortName = (name) => name.slice(name.lastIndexOf('.') + 1);
const isNested = (name) => fileOf.has(parentOf(name)) || wanted.has(parentOf(name));
// A kept nested type needs its parent written too, with everything the parent's fields reach.
for (let grew = true; grew; ) {
  grew = false;
  for (const name of [...wanted.keys()]) {
    for (let p = parentOf(name); p.startsWith('livekit.') && fileOf.has(p); p = parentOf(p)) {
      if (!wanted.has(p)) {
        visit(fileOf.get(p).type);
        grew = true;
      }
    }
  }
}

function typeRef(t, fromPackage) {
  return t.typeName.startsWith(fromPackage + '.') ? t.typeName.slice(fromPackage.length + 1) : '.' + t.typeName;
}

function fieldType(f) {
  switch (f.kind) {
    case 'scalar': return scalarNames[f.T];
    case 'enum':
    case 'message': return typeRef(f.T, 'livekit');
    case 'map': {
      const v = f.V.kind === 'scalar' ? scalarNames[f.V.T] : typeRef(f.V.T, 'livekit');
      return `map<${scalarNames[f.K]}, ${v}>`;
    }
    default: throw new Error(`unknown field kind ${f.kind}`);
  }
}

function fieldLine(f, indent) {
  let label = '';
  if (f.repeated) label = 'repeated ';
  else if (f.opt) label = 'optional ';
  const opts = f.repeated && f.kind === 'scalar' && f.packed === false && f.T !== 9 && f.T !== 12 ? ' [packed = false]' : '';
  return `${indent}${label}${fieldType(f)} ${f.name} = ${f.no}${opts};`;
}

function writeEnum(t, indent) {
  const lines = [`${indent}enum ${shortName(t.typeName)} {`];
  for (const v of t.values) lines.push(`${indent}  ${v.name} = ${v.no};`);
  lines.push(`${indent}}`);
  return lines;
}

function writeMessage(t, indent, children) {
  const lines = [`${indent}message ${shortName(t.typeName)} {`];
  for (const child of children.get(t.typeName) ?? []) {
    lines.push(...(child.fields ? writeMessage(child, indent + '  ', children) : writeEnum(child, indent + '  ')));
  }
  const fields = t.fields.list();
  const done = new Set();
  for (const f of fields) {
    if (done.has(f)) continue;
    if (f.oneof) {
      lines.push(`${indent}  oneof ${f.oneof.name} {`);
      for (const g of fields.filter((x) => x.oneof === f.oneof)) {
        lines.push(fieldLine(g, indent + '    '));
        done.add(g);
      }
      lines.push(`${indent}  }`);
    } else {
      lines.push(fieldLine(f, indent + '  '));
      done.add(f);
    }
  }
  lines.push(`${indent}}`);
  return lines;
}

const byFile = new Map();
const children = new Map();
for (const [name, type] of wanted) {
  if (name.startsWith('google.')) continue;
  const where = fileOf.get(name);
  if (!where) throw new Error(`no generated file defines ${name}`);
  if (isNested(name) && fileOf.has(parentOf(name))) {
    if (!children.has(parentOf(name))) children.set(parentOf(name), []);
    children.get(parentOf(name)).push(type);
    continue;
  }
  if (!byFile.has(where.proto)) byFile.set(where.proto, []);
  byFile.get(where.proto).push(type);
}

function importsOf(file, types) {
  const deps = new Set();
  const scan = (t) => {
    if (!t.fields) return;
    for (const f of t.fields.list()) {
      const ref = f.kind === 'map' ? f.V.T : f.T;
      if (!ref || typeof ref !== 'object' || !ref.typeName) continue;
      const target = wellKnown[ref.typeName] ?? fileOf.get(ref.typeName)?.proto;
      if (target && target !== file) deps.add(target);
    }
    for (const child of children.get(t.typeName) ?? []) scan(child);
  };
  types.forEach(scan);
  return [...deps].sort();
}

fs.mkdirSync(outDir, { recursive: true });
for (const [file, types] of [...byFile].sort()) {
  types.sort((a, b) => a.typeName.localeCompare(b.typeName));
  const out = [
    header.get(file),
    '',
    `// Exported from @livekit/protocol ${pkg.version} (its published descriptors) by`,
    '// tests/peers/livekit-sfu/tools/export-proto.mjs; reduced to the types that SignalRequest and',
    '// SignalResponse reach. Do not edit by hand: run the script again.',
    '',
    'syntax = "proto3";',
    '',
    'package livekit;',
    '',
  ];
  for (const dep of importsOf(file, types)) out.push(`import "${dep}";`);
  out.push('');
  for (const t of types) {
    out.push(...(t.fields ? writeMessage(t, '', children) : writeEnum(t, '')), '');
  }
  fs.writeFileSync(path.join(outDir, file), out.join('\n'));
  console.log(`${file}: ${types.length} top-level types`);
}
