"""Where quorl places jobs on a machine of several paths, from real runs against three quorlds
that pool one machine: jobs ready at once spread evenly over the paths, and a job that becomes
ready while the other paths are busy goes to the path that is free. Where each job ran is read
from build_log.xml. Run by ctest with QUORL_BINARY and QUORLD naming the programs."""

import collections
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from real_run import QN, RealRun, command, job_block, parse_build_log  # noqa: E402


def pool_machine(machines):
    """One machine whose paths are the given quorlds."""
    return "machine pool\n    path list\n" + "".join(f"        {m.url()}\n" for m in machines)


def project(names):
    return "project main\n    build\n" + "".join(f"        {name}\n" for name in names)


def pool_job(name, body, *command_lines):
    return job_block(name, "pool", body + command(*command_lines))


def gated_job(name, gate):
    """A job whose command runs until `gate` exists (or a minute has passed, so that a wrong
    placement ends in a failed check rather than a hung test)."""
    wait = f"i=0; while [ ! -e {gate} ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done"
    return pool_job(name, "", "sh", "-c", wait)


class Placement(unittest.TestCase):
    def test_jobs_go_where_there_is_room(self):
        independent = [f"j{i}" for i in range(1, 13)]
        rows = [
            # (name, quorld options, jobs of the script (gate path -> text), names to build,
            #  jobs per path (sorted), jobs that must have run on one path)
            ("six jobs on three one-slot paths", ["--slots", "1"],
             lambda gate: "".join(pool_job(name, "", "true") for name in independent[:6]),
             independent[:6], [2, 2, 2], ()),
            ("twelve jobs that each fill a slot, two slots a path", ["--slots", "2"],
             lambda gate: "".join(pool_job(name, "    concurrency low\n", "true")
                                  for name in independent),
             independent, [4, 4, 4], ()),
            # "after" becomes ready while hold1 and hold2 run, and releases them: it must go to
            # the path that "first" has left.
            ("a job ready later goes to the free path", ["--slots", "1"],
             lambda gate: (gated_job("hold1", gate) + gated_job("hold2", gate) +
                           pool_job("first", "    outputs\n        made.txt\n", "touch",
                                    "made.txt") +
                           pool_job("after", "    inputs\n        made.txt\n", "touch", gate)),
             ["hold1", "hold2", "first", "after"], [1, 1, 2], ("first", "after")),
        ]
        for name, options, jobs, names, counts, together in rows:
            with self.subTest(name):
                run = RealRun("quorl-placement-")
                self.addCleanup(lambda r=run: self.assertEqual(r.close(), []))
                machines = [run.machine(*options) for _ in range(3)]
                gate = os.path.join(run.top, "gate")
                run.write_script(pool_machine(machines) + jobs(gate) + project(names))
                result = run.run(timeout=120)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                root = parse_build_log(self, run.path("build_log.xml"))
                paths = {job.get("name"): job.get("PathID") for job in root.iter(QN + "job")}
                self.assertEqual(sorted(paths), sorted(names))
                per_path = collections.Counter(paths.values())
                self.assertEqual(sorted(per_path.values()), counts, paths)
                self.assertLessEqual(len({paths[job] for job in together}), 1, paths)


if __name__ == "__main__":
    unittest.main()
