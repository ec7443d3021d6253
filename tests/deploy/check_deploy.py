#!/usr/bin/python3
"""Checks deploy/: the Kubernetes manifest against a schema of the fields it uses and its own
cross-references, and that it, the container image and the Slurm script agree on settings and
layout. With --self-test, checks that each kind of drift is caught."""
import copy
import json
import os
import re
import sys
import urllib.parse

try:
    import jsonschema
    import yaml
except ImportError as missing:
    # ctest reports status 77 as a skip; scripts/test installs both (python3-yaml, python3-jsonschema).
    print("deploy: skipped, %s is not installed for /usr/bin/python3" % missing.name, file=sys.stderr)
    sys.exit(77)


def load(root):
    with open(os.path.join(root, "deploy/kubernetes/vantrel-av-batch.yaml")) as f:
        docs = [d for d in yaml.safe_load_all(f) if d is not None]
    with open(os.path.join(root, "deploy/slurm/vantrel-av-batch.sbatch")) as f:
        sbatch = f.read()
    with open(os.path.join(root, "deploy/container/Dockerfile")) as f:
        dockerfile = f.read()
    with open(os.path.join(root, "tests/deploy/kubernetes-subset.schema.json")) as f:
        schema = json.load(f)
    return docs, sbatch, dockerfile, schema


def sbatch_settings(text):
    """NAME -> default of every ': "${NAME:=default}"' line."""
    return dict(re.findall(r'^: "\$\{([A-Z_]+):=([^}]*)\}"$', text, re.M))


def check(docs, sbatch, dockerfile, schema):
    problems = []
    validator = jsonschema.Draft7Validator(schema)
    for doc in docs:
        for error in validator.iter_errors(doc):
            where = "/".join(str(p) for p in error.absolute_path)
            problems.append("%s %s: %s at %s" % (doc.get("kind"), doc.get("metadata", {}).get("name"),
                                                 error.message[:200], where or "top"))
    if problems:
        return problems

    by_kind = {}
    for doc in docs:
        by_kind.setdefault(doc["kind"], []).append(doc)
    for kind in ("PersistentVolumeClaim", "Deployment", "Service", "Job"):
        if len(by_kind.get(kind, [])) != 1:
            problems.append("expected one %s, found %d" % (kind, len(by_kind.get(kind, []))))
    if problems:
        return problems
    pvc, deployment, service, job = (by_kind[k][0] for k in ("PersistentVolumeClaim", "Deployment", "Service", "Job"))

    # Cross-references inside the manifest.
    if "ReadWriteMany" not in pvc["spec"]["accessModes"]:
        problems.append("the data volume must be ReadWriteMany: every pod mounts it at once")
    for owner in (deployment, job):
        pod = owner["spec"]["template"]["spec"]
        name = owner["metadata"]["name"]
        volumes = {v["name"]: v for v in pod.get("volumes", [])}
        for v in volumes.values():
            if v["persistentVolumeClaim"]["claimName"] != pvc["metadata"]["name"]:
                problems.append("%s: volume %s claims an unknown volume claim" % (name, v["name"]))
        for c in pod["containers"]:
            for m in c.get("volumeMounts", []):
                if m["name"] not in volumes:
                    problems.append("%s: mount of unknown volume %s" % (name, m["name"]))
        sc = pod.get("securityContext", {})
        if sc.get("runAsNonRoot") is not True or sc.get("runAsUser", 0) == 0:
            problems.append("%s: must run as a non-root user" % name)
    labels = deployment["spec"]["template"].get("metadata", {}).get("labels", {})
    for k, v in deployment["spec"]["selector"]["matchLabels"].items():
        if labels.get(k) != v:
            problems.append("the mirror's selector does not match its pod labels")
    for k, v in service["spec"]["selector"].items():
        if labels.get(k) != v:
            problems.append("the mirror service selects no mirror pod")
    hub = deployment["spec"]["template"]["spec"]["containers"][0]
    hub_ports = {p.get("name"): p["containerPort"] for p in hub.get("ports", [])}
    service_port = service["spec"]["ports"][0]
    target = service_port.get("targetPort", service_port["port"])
    target_number = hub_ports.get(target) if isinstance(target, str) else target
    if target_number not in hub_ports.values():
        problems.append("the mirror service's target port is no port of the mirror")
    command = hub.get("command", [])
    if "--port" not in command or str(target_number) != command[command.index("--port") + 1]:
        problems.append("local-hub does not listen on the mirror's port")
    if "--root" not in command:
        problems.append("local-hub has no --root mirror folder")
    else:
        mirror_root = command[command.index("--root") + 1]
        if not any(mirror_root.startswith(m["mountPath"]) for m in hub.get("volumeMounts", [])):
            problems.append("local-hub's --root is on no volume")
    if "0.0.0.0" not in command:
        problems.append("local-hub must listen beyond the loopback address to serve other pods")

    spec = job["spec"]
    pod = spec["template"]["spec"]
    if spec["completionMode"] != "Indexed":
        problems.append("the job must be Indexed: JOB_COMPLETION_INDEX picks each pod's share")
    if pod.get("restartPolicy") not in ("Never", "OnFailure"):
        problems.append("a job's pods must have restartPolicy Never or OnFailure")
    batch = pod["containers"][0]
    env = {e["name"]: e["value"] for e in batch.get("env", [])}
    if env.get("VANTREL_SHARDS") != str(spec["completions"]):
        problems.append("VANTREL_SHARDS %r is not the job's completions %d" % (env.get("VANTREL_SHARDS"), spec["completions"]))
    if spec.get("parallelism", 1) > spec["completions"]:
        problems.append("parallelism above completions")
    url = urllib.parse.urlparse(env.get("REGISTRY_URL", ""))
    if url.hostname != service["metadata"]["name"] or url.port != service_port["port"]:
        problems.append("REGISTRY_URL %r does not name the mirror service" % env.get("REGISTRY_URL"))

    # In step with the Slurm script: the same settings, the same layout under VANTREL_DATA.
    defaults = sbatch_settings(sbatch)
    if not defaults:
        problems.append("no settings found in the Slurm script")
    names = set(env) - {"REGISTRY_URL"}
    if names != set(defaults):
        problems.append("settings differ: only in the manifest %s, only in the Slurm script %s" %
                        (sorted(names - set(defaults)), sorted(set(defaults) - names)))
    data_mounts = [m["mountPath"] for m in batch.get("volumeMounts", []) if "subPath" not in m]
    if env.get("VANTREL_DATA") not in data_mounts:
        problems.append("VANTREL_DATA %r is not where the data volume is mounted" % env.get("VANTREL_DATA"))
    cpu = batch.get("resources", {}).get("requests", {}).get("cpu")
    if env.get("VANTREL_CPUS") != str(cpu):
        problems.append("VANTREL_CPUS %r is not the pods' CPU request %r" % (env.get("VANTREL_CPUS"), cpu))
    for name, default in defaults.items():
        if name in ("VANTREL_DATA", "VANTREL_SHARDS", "VANTREL_CPUS") or name not in env:
            continue
        expected = default.replace("$VANTREL_DATA", env.get("VANTREL_DATA", ""))
        if env[name] != expected:
            problems.append("%s is %r in the manifest but %r in the Slurm script" % (name, env[name], expected))
    if 'export XDG_DATA_HOME="$VANTREL_CACHE"' not in sbatch:
        problems.append("the Slurm script does not put the model cache in VANTREL_CACHE")
    if "REGISTRY_URL" not in sbatch:
        problems.append("the Slurm script does not say how REGISTRY_URL is used")

    # The image runs the Slurm script as the job's entry, as a non-root user.
    installed = re.search(r"install -m 755 deploy/slurm/vantrel-av-batch\.sbatch (\S+)", dockerfile)
    if not installed or os.path.basename(installed.group(1)) != batch.get("command", [""])[0]:
        problems.append("the job's command is not the Slurm script as the image installs it")
    if not re.search(r"^FROM debian:12(\s|$)", dockerfile, re.M):
        problems.append("the image is not built on Debian 12")
    if "scripts/setup" not in dockerfile:
        problems.append("the image is not built by scripts/setup")
    user = re.findall(r"^USER (\S+)", dockerfile, re.M)
    if not user or user[-1].split(":")[0] in ("0", "root"):
        problems.append("the image does not end as a non-root user")
    elif user[-1].split(":")[0] != str(pod.get("securityContext", {}).get("runAsUser")):
        problems.append("the image's user %s is not the pods' runAsUser" % user[-1])
    cache_env = re.search(r"^ENV XDG_DATA_HOME=(\S+)", dockerfile, re.M)
    if cache_env and cache_env.group(1) != env.get("VANTREL_CACHE"):
        problems.append("the image's XDG_DATA_HOME is not the job's VANTREL_CACHE")
    return problems


def drifts(docs):
    """Altered copies of the manifest, each of which the check must refuse."""
    def job(d):
        return next(x for x in d if x["kind"] == "Job")

    def env_of(d):
        return job(d)["spec"]["template"]["spec"]["containers"][0]["env"]

    def alter(f):
        d = copy.deepcopy(docs)
        f(d)
        return d

    def set_env(name, value):
        def f(d):
            for e in env_of(d):
                if e["name"] == name:
                    e["value"] = value
        return f

    return {
        "misspelt field": alter(lambda d: job(d)["spec"]["template"]["spec"]["containers"][0].update(
            {"volumeMount": []})),
        "number as an env value": alter(set_env("VANTREL_BATCH_JOBS", 1)),
        "threads sized for other CPUs than the request": alter(set_env("VANTREL_CPUS", "8")),
        "unknown completion mode": alter(lambda d: job(d)["spec"].update({"completionMode": "indexed"})),
        "shards differ from completions": alter(lambda d: job(d)["spec"].update({"completions": 5})),
        "results elsewhere than in the Slurm layout": alter(set_env("VANTREL_OUT", "/data/out")),
        "different retries": alter(set_env("VANTREL_RETRIES", "0")),
        "setting missing": alter(lambda d: env_of(d).pop()),
        "root user": alter(lambda d: job(d)["spec"]["template"]["spec"]["securityContext"].update({"runAsUser": 0})),
        "mirror unreachable": alter(set_env("REGISTRY_URL", "http://127.0.0.1:8080")),
    }


def main():
    args = sys.argv[1:]
    self_test = args and args[0] == "--self-test"
    root = args[-1]
    docs, sbatch, dockerfile, schema = load(root)
    problems = check(docs, sbatch, dockerfile, schema)
    if not self_test:
        for p in problems:
            print("deploy: " + p, file=sys.stderr)
        return 1 if problems else 0
    if problems:
        print("deploy: the recipes themselves fail the check: %s" % problems, file=sys.stderr)
        return 1
    missed = [name for name, altered in drifts(docs).items() if not check(altered, sbatch, dockerfile, schema)]
    extra = {
        "Slurm setting renamed": sbatch.replace("VANTREL_TIMEOUT:=", "VANTREL_TIME_LIMIT:="),
        "Slurm cache elsewhere": sbatch.replace('export XDG_DATA_HOME="$VANTREL_CACHE"', 'export XDG_DATA_HOME="$HOME"'),
    }
    missed += [name for name, text in extra.items() if not check(docs, text, dockerfile, schema)]
    if not check(docs, sbatch, dockerfile.replace("USER 10001:10001", "USER root"), schema):
        missed.append("image running as root")
    for m in missed:
        print("deploy: drift not caught: " + m, file=sys.stderr)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
