// Checks Kubernetes manifests offline, with no cluster:
//   1. every document against the Kubernetes JSON schemas that kubernetes-models carries
//      (compiled for ajv): types, required fields, enumerations, formats;
//   2. strictly, field names included, against the same models' TypeScript types, as a
//      strict server-side field validation would (the schemas let unknown fields pass);
//   3. against what this service needs (probes, security context, grace, version).
// Usage: node validate.mjs VERSION FILE.yaml...
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { parseAllDocuments } from "yaml";

const [version, ...files] = process.argv.slice(2);
const here = dirname(fileURLToPath(import.meta.url));
const problems = [];
const documents = [];

for (const file of files) {
  for (const parsed of parseAllDocuments(readFileSync(file, "utf8"))) {
    if (parsed.errors.length) { problems.push(`${file}: ${parsed.errors[0].message}`); continue; }
    const object = parsed.toJS();
    if (object) documents.push({ where: `${file}: ${object.kind}/${object.metadata?.name}`, object });
  }
}

// 1. The schemas.
for (const { where, object } of documents) {
  let models;
  try {
    models = await import(`kubernetes-models/${object.apiVersion}/${object.kind}`);
  } catch {
    problems.push(`${where}: no schema for ${object.apiVersion} ${object.kind}`);
    continue;
  }
  try {
    new models[object.kind](object).validate();
  } catch (error) {
    problems.push(`${where}: ${error.message}`);
  }
}

// 2. Field names, through the types: excess property checks on object literals.
const scratch = mkdtempSync(join(here, "strict-"));
try {
  const source = documents.map(({ object }, i) =>
    `import type { I${object.kind} as T${i} } from "kubernetes-models/${object.apiVersion}/${object.kind}";\n` +
    `export const document${i}: T${i} = ${JSON.stringify(object, null, 1)};\n`).join("");
  const path = join(scratch, "manifests.ts");
  writeFileSync(path, source);
  const program = ts.createProgram([path], {
    noEmit: true, strict: true, skipLibCheck: true, types: [],
    module: ts.ModuleKind.ESNext, moduleResolution: ts.ModuleResolutionKind.Bundler,
    target: ts.ScriptTarget.ES2022,
  });
  for (const diagnostic of ts.getPreEmitDiagnostics(program)) {
    const line = diagnostic.file ? diagnostic.file.getLineAndCharacterOfPosition(diagnostic.start).line : 0;
    const index = source.split("\n").slice(0, line + 1).filter((l) => l.startsWith("export const")).length - 1;
    const where = documents[index]?.where ?? "manifests";
    problems.push(`${where}: ${ts.flattenDiagnosticMessageText(diagnostic.messageText, " ")}`);
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
}

// 3. What this service needs.
const expect = (where, condition, text) => { if (!condition) problems.push(`${where}: ${text}`); };
const byKind = (kind) => documents.filter(({ object }) => object.kind === kind);
for (const kind of ["Deployment", "Service", "PodDisruptionBudget", "HorizontalPodAutoscaler"]) {
  expect("manifests", byKind(kind).length === 1, `one ${kind} expected, found ${byKind(kind).length}`);
}
for (const { where, object } of byKind("Deployment")) {
  const pod = object.spec.template.spec;
  const labels = object.spec.template.metadata?.labels ?? {};
  const selects = (selector) => Object.entries(selector ?? {}).every(([k, v]) => labels[k] === v);
  for (const { where: other, object: o } of [...byKind("Service"), ...byKind("PodDisruptionBudget")]) {
    expect(other, selects(o.spec.selector?.matchLabels ?? o.spec.selector), "selects no pod of the Deployment");
  }
  for (const { where: other, object: o } of byKind("HorizontalPodAutoscaler")) {
    expect(other, o.spec.scaleTargetRef.kind === "Deployment" && o.spec.scaleTargetRef.name === object.metadata.name,
      "does not scale the Deployment");
  }
  for (const container of pod.containers) {
    const at = `${where}: container ${container.name}`;
    const ports = Object.fromEntries((container.ports ?? []).map((p) => [p.name, p.containerPort]));
    const port = (value) => (typeof value === "string" ? ports[value] : value);
    // Ports are declared nowhere: podman kube play (4.3) publishes every declared containerPort
    // on the host, so a second replica could not start; kubelets need no declaration.
    expect(at, container.ports === undefined, "declares ports, which podman kube play publishes on the host");
    for (const probe of ["readinessProbe", "livenessProbe"]) {
      const get = container[probe]?.httpGet;
      expect(at, get?.path === "/api/status" && port(get.port) === 4585, `${probe} is not GET /api/status on 4585`);
    }
    for (const [kind, name] of [["requests", "cpu"], ["requests", "memory"], ["limits", "cpu"], ["limits", "memory"]]) {
      expect(at, container.resources?.[kind]?.[name] !== undefined, `no ${kind}.${name}`);
    }
    const security = container.securityContext ?? {};
    const seccomp = security.seccompProfile?.type ?? pod.securityContext?.seccompProfile?.type;
    expect(at, (security.runAsNonRoot ?? pod.securityContext?.runAsNonRoot) === true, "may run as root");
    expect(at, security.readOnlyRootFilesystem === true, "root file system is writable");
    expect(at, security.allowPrivilegeEscalation === false, "privilege escalation allowed");
    expect(at, security.capabilities?.drop?.includes("ALL"), "capabilities not all dropped");
    expect(at, seccomp === "RuntimeDefault", "seccomp profile is not RuntimeDefault");
    expect(at, container.image?.endsWith(`:${version}`), `image is not tagged with the version ${version}`);
    const preStop = container.lifecycle?.preStop?.sleep?.seconds ?? 0;
    expect(at, (pod.terminationGracePeriodSeconds ?? 30) > preStop + 5,
      "terminationGracePeriodSeconds leaves no room for preStop and the service's 5 s grace");
  }
}

if (problems.length) {
  for (const problem of problems) console.error(`kubernetes: ${problem}`);
  process.exit(1);
}
console.log(`kubernetes: ${documents.map(({ object }) => object.kind).join(", ")}: valid against the Kubernetes schemas (kubernetes-models ${JSON.parse(readFileSync(join(here, "node_modules/kubernetes-models/package.json"))).version}), strict field names, and the service's rules`);
