#!/usr/bin/env python3
"""Tests of tools/count_work's attribution and units on callgrind dumps written here, without valgrind."""
import os
import sys
import tempfile
import unittest
from importlib.machinery import SourceFileLoader

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
count_work = SourceFileLoader("count_work", os.path.join(HERE, "count_work")).load_module()

EXE = "/bench/exe"
LIBC = "/usr/lib/x86_64-linux-gnu/libc.so.6"
DRIVER = ROOT + "/drivers/ndismbb/send.cpp"
DRIVER_HEADER = ROOT + "/drivers/ndismbb/miniport.h"
PLATFORM_HEADER = ROOT + "/platform/kernel/include/wdm.h"
PLATFORM = ROOT + "/platform/kernel/src/io.cpp"
RIG = ROOT + "/bench/road.cpp"
MEMCPY = "./string/memmove.S"

# Where each routine is defined, as the objects' symbols and line tables give it.
HOMES = {
    (EXE, "Send"): DRIVER,
    (EXE, "Inline"): DRIVER_HEADER,
    (EXE, "IoHelper"): PLATFORM_HEADER,
    (EXE, "IoCall"): PLATFORM,
    (EXE, "Rig"): RIG,
    (EXE, "Callback"): RIG,
}


def dump_text(label, body):
    return f"# callgrind format\nversion: 1\ndesc: Trigger: Client Request: {label}\npositions: line\nevents: Ir\n\n" + body


# Send (a driver routine whose first instructions were inlined from a platform header) runs 100 of its own
# and 40 inlined from the platform header, and calls memcpy (30), a platform header's helper compiled out of
# line (28 of its own and 14 in memset in all, of which 30 for Send and 12 for the rig) and the stand-in's
# IoCall (50 of its own and 5 in memcpy), and memmove, which calls back into the rig's Callback (9). The
# rig runs 7.
REGION = f"""ob=(1) {EXE}
fl=(1) {PLATFORM_HEADER}
fn=(1) Send
10 40
fi=(2) {DRIVER}
20 100
cob=(2) {LIBC}
cfi=(3) {MEMCPY}
cfn=(2) memcpy
calls=1 0
21 30
cfi=(1)
cfn=(3) IoHelper
calls=1 0
22 30
cfi=(4) {PLATFORM}
cfn=(4) IoCall
calls=1 0
23 55
cob=(2)
cfi=(3)
cfn=(7) memmove
calls=1 0
42 12

fl=(1)
fn=(3)
5 28
cob=(2)
cfi=(3)
cfn=(5) memset
calls=1 0
6 14

fl=(4)
fn=(4)
30 50
cob=(2)
cfi=(3)
cfn=(2)
calls=1 0
31 5

fl=(5) {RIG}
fn=(6) Rig
40 7
cfi=(1)
cfn=(3)
calls=1 0
41 12

ob=(2)
fl=(3)
fn=(2)
0 35
fn=(5)
0 14
fn=(7)
0 3
cob=(1)
cfi=(5)
cfn=(8) Callback
calls=1 0
0 9

ob=(1)
fl=(5)
fn=(8)
50 9
"""


class CountWorkTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="count-work-test-")
        self.homes = count_work.Homes()
        self.homes.known.update(HOMES)

    def write(self, name, label, body=REGION):
        path = os.path.join(self.folder, name)
        with open(path, "w") as f:
            f.write(dump_text(label, body))
        return path

    def test_each_rule_puts_each_instruction_in_its_column(self):
        dump = count_work.parse_dump(self.write("one.cg.1", count_work.COUNTED))
        # A row per column; (by routine, by file).
        expected = {
            # Send's own and inlined 140, its memcpy 30 and its call of the header helper 30 (20 of the
            # helper's own, 10 of its memset); by file only the lines of the driver's own file.
            "drivers": (100 + 40 + 30 + 30, 100),
            # IoCall is the stand-in's own routine, with its memcpy; the helper's share the rig called stays;
            # by file also Send's inlined lines, the helper and what it ran in the library.
            "stand-in": (50 + 5 + 28 * 12 / 42, 40 + 28 + 14 + 50 + 5),
            "rig": (7 + 9, 7 + 9),
            # memmove calls back into the rig, so it stays the library's, as does the rig's share of memset.
            "C lib": (3 + 14 * 12 / 42, 35 - 5 + 3),
        }
        routine = count_work.by_routine(dump, self.homes)
        by_file = count_work.by_file(dump)
        for name, (want_routine, want_file) in expected.items():
            with self.subTest(column=name):
                self.assertAlmostEqual(routine[name], want_routine)
                self.assertAlmostEqual(by_file[name], want_file)
        # Both rules count every instruction once.
        self.assertAlmostEqual(sum(routine.values()), sum(by_file.values()))
        self.assertAlmostEqual(sum(routine.values()), 40 + 100 + 28 + 50 + 7 + 9 + 35 + 14 + 3)

    def test_each_run_is_divided_by_its_own_units(self):
        # Two runs of the same benchmark: the first of one unit, the second of ten, each with one region
        # after its start mark; the set-up's dumps (the marks themselves) are not counted.
        small = "ob=(1) /bench/exe\nfl=(1) " + RIG + "\nfn=(1) Rig\n1 100\n"
        large = "ob=(1) /bench/exe\nfl=(1) " + RIG + "\nfn=(1) Rig\n1 2000\n"
        names = [self.write("b.cg.1", count_work.RUN_START, small * 3), self.write("b.cg.2", count_work.COUNTED, small),
                 self.write("b.cg.3", count_work.RUN_START, large), self.write("b.cg.10", count_work.COUNTED, large),
                 self.write("b.cg.11", count_work.COUNTED, large), self.write("b.cg", "Program termination", large)]
        ordered = sorted((os.path.basename(n) for n in names), key=count_work.dump_order)
        self.assertEqual(ordered, ["b.cg.1", "b.cg.2", "b.cg.3", "b.cg.10", "b.cg.11", "b.cg"])
        dumps = [count_work.parse_dump(os.path.join(self.folder, n)) for n in ordered]
        runs = count_work.runs_of(dumps)
        self.assertEqual([len(r) for r in runs], [1, 2])
        reported = [{"counted_packets": 1, "handoffs_per_packet": 0.5},
                    {"counted_packets": 10, "handoffs_per_packet": 1.5}]
        results = count_work.per_unit(runs, reported, "packet", self.homes)
        self.assertEqual([r["routine"]["rig"] for r in results], [100, 400])
        self.assertEqual([r["file"]["rig"] for r in results], [100, 400])
        self.assertEqual([r["handoffs"] for r in results], [0.5, 1.5])
        self.assertEqual(count_work.median_and_range([400, 100, 250]), (250, 100, 400))
        # A run the benchmark did not report (one made to find an iteration count) is refused, not divided
        # by another run's units.
        with self.assertRaises(ValueError):
            count_work.per_unit(runs, reported[1:], "packet", self.homes)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
