#!/usr/bin/python3
"""The jobs of a CI file, GitLab CI's or a GitHub Actions workflow, as the test of the pipeline
examples reads them: each job's shell lines in order, and where it keeps its JUnit report.
  job NAME
  shell NAME HEXSCRIPT        a script: item (GitLab) or a step's run: (GitHub), hex UTF-8
  junit NAME PATH             GitLab: artifacts: reports: junit:
  kept NAME PATH              GitHub: an upload-artifact step that runs if: always()
Exit status 1 when the file is not YAML or holds no job."""
import sys

import yaml


def gitlab_jobs(document):
    for name, job in document.items():
        if not isinstance(job, dict) or "script" not in job:
            continue
        print("job", name)
        for key in ("before_script", "script", "after_script"):
            for line in job.get(key, []):
                print("shell", name, line.encode("utf-8").hex())
        junit = job.get("artifacts", {}).get("reports", {}).get("junit")
        if junit:
            print("junit", name, junit)


def github_jobs(document):
    for name, job in document["jobs"].items():
        print("job", name)
        for step in job.get("steps", []):
            if "run" in step:
                print("shell", name, step["run"].encode("utf-8").hex())
            uses = step.get("uses", "")
            if uses.startswith("actions/upload-artifact@") and "always()" in step.get("if", ""):
                print("kept", name, step.get("with", {}).get("path", ""))


def main(path):
    with open(path, encoding="utf-8") as file:
        document = yaml.safe_load(file)
    if not isinstance(document, dict):
        print("%s: no jobs" % path, file=sys.stderr)
        return 1
    (github_jobs if "jobs" in document else gitlab_jobs)(document)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
