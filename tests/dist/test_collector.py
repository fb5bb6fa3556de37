"""The cyclic garbage collector as the engine finds it: on, or off when the engine's compatibility
package turned it off as core's load imported it; seeing every object (those the start made
included, which the single file keeps out of later collections until gc.unfreeze()); collecting
what the engine makes, by itself and when asked, and once more as the interpreter finalises."""
import os

import disttest
from disttest import harness

COLLECTOR_PROBE = dict(disttest.PROBE_ENGINE)
COLLECTOR_PROBE.update({
    'Quendrill/Plugin/EngineConsole.py': '''
        import gc, os, sys, traceback

        class Node(object):
            pass

        class Reporter(object):
            """Not in a cycle itself: it goes when the cycle holding it is collected."""
            def __del__(self):
                sys.stdout.write('collected as the interpreter ends\\n')
                sys.stdout.flush()

        def cycles(count):
            """Makes `count` unreachable cycles of one node each."""
            for _ in range(count):
                node = Node()
                node.self = node

        def alive():
            """The nodes the collector still tracks, collected or not yet."""
            return sum(1 for item in gc.get_objects() if type(item) is Node)

        def start(apptype, program_dir):
            print 'enabled', gc.isenabled()
            listed = set(id(item) for item in gc.get_objects())
            print 'listed', id(os.walk) in listed, id(traceback.print_exc) in listed, id(start) in listed
            print 'referrers', any(referrer is vars(os) for referrer in gc.get_referrers(os.walk))
            cycles(10)
            print 'asked', gc.collect() >= 10, alive()
            # (the collection above set the allocation counts to zero: no collection runs here)
            cycles(10)
            print 'before', alive()
            # the allocations of a few thousand containers make the collector run by itself
            kept = [[] for _ in range(5000)]
            print 'automatic', alive(), len(kept)
            node = Node()
            node.self = node
            node.reporter = Reporter()
            del node
            print 'engine returns'
            sys.stdout.flush()
        ''',
})


# The start's objects, kept out of collections in the single file (gc.get_freeze_count()), come back
# into them with gc.unfreeze(): a cycle through one of them is collected only from then on.
FREEZE_PROBE = dict(disttest.PROBE_ENGINE)
FREEZE_PROBE.update({
    'Quendrill/Plugin/EngineConsole.py': '''
        import gc, sys, traceback

        class Marker(object):
            pass

        def alive():
            # weakref is not bundled where no start imports it: the marker in the cycle tells instead
            return any(type(item) is Marker for item in gc.get_objects())

        def start(apptype, program_dir):
            freezes = hasattr(gc, 'get_freeze_count')
            print 'frozen', freezes and gc.get_freeze_count() > 1000
            # a function the start made, dropped into a cycle of the engine's
            start_object = traceback.print_list
            del traceback.print_list
            start_object.cycle = [start_object, Marker()]
            del start_object
            gc.collect()
            print 'kept', alive()
            if freezes:
                gc.unfreeze()
                print 'unfrozen', gc.get_freeze_count(), gc.isenabled()
                gc.collect()
                print 'collected', not alive()
                tracked = len(gc.get_objects())
                gc.freeze()
                print 'refrozen', gc.get_freeze_count() - tracked, len(gc.get_objects()) - tracked
            sys.stdout.flush()
        ''',
})

# An engine whose compatibility package turned automatic collection off as core's load imported it.
COLLECTOR_OFF_PROBE = dict(disttest.PROBE_ENGINE)
COLLECTOR_OFF_PROBE.update({
    'Quendrill/Plugin/EngineConsole.py': '''
        import gc, sys

        class Node(object):
            pass

        def cycles(count):
            for _ in range(count):
                node = Node()
                node.self = node

        def alive():
            return sum(1 for item in gc.get_objects() if type(item) is Node)

        def start(apptype, program_dir):
            print 'enabled', gc.isenabled()
            print 'frozen', hasattr(gc, 'get_freeze_count') and gc.get_freeze_count() > 1000
            cycles(10)
            # as many allocations as make the collector run by itself when it is on
            kept = [[] for _ in range(5000)]
            print 'automatic', alive(), len(kept)
            print 'asked', gc.collect() >= 10, alive()
            sys.stdout.flush()
        ''',
})


def collector_off_dist():
    """The program with the probe above and a compatibility package that turns the collector off."""
    if disttest.ONEFILE:
        return disttest.OnefileDist(COLLECTOR_OFF_PROBE, image=disttest.COLLECTOR_OFF_IMAGE,
                                    compat=disttest.COLLECTOR_OFF_COMPAT)
    files = dict(COLLECTOR_OFF_PROBE)
    files['quendrillengine/__init__.py'] = open(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                             'collector_off_compat.py')).read()
    return harness.HostDist(files=files)


class CollectorTest(harness.TestCase):

    def test_the_engine_finds_the_collector_as_usual(self):
        lines, result = disttest.run_console_probe(self, disttest.probe_dist(COLLECTOR_PROBE))
        self.assertEqual(lines['enabled'], 'True')
        self.assertEqual(lines['listed'], 'True True True')
        self.assertEqual(lines['referrers'], 'True')
        self.assertEqual(lines['asked'], 'True 0')
        self.assertEqual(lines['before'], '10')
        self.assertEqual(lines['automatic'], '0 5000')
        # a cycle the engine left behind is collected before the interpreter ends
        self.assertTrue(result.out.endswith('engine returns\ncollected as the interpreter ends\n'), result)

    def test_a_collector_turned_off_during_the_start_stays_off(self):
        lines, result = disttest.run_console_probe(self, collector_off_dist())
        self.assertEqual(lines['enabled'], 'False')
        # the single file keeps the start's objects aside all the same
        self.assertEqual(lines['frozen'], str(disttest.ONEFILE))
        self.assertEqual(lines['automatic'], '10 5000')
        self.assertEqual(lines['asked'], 'True 0')

    def test_the_start_objects_come_back_into_collections_when_unfrozen(self):
        lines, result = disttest.run_console_probe(self, disttest.probe_dist(FREEZE_PROBE))
        if not disttest.ONEFILE:
            # the folder's interpreter keeps nothing aside: the cycle goes at the first collection
            self.assertEqual((lines['frozen'], lines['kept']), ('False', 'False'), result)
            return
        self.assertEqual(lines['frozen'], 'True')
        self.assertEqual(lines['kept'], 'True')
        self.assertEqual(lines['unfrozen'], '0 True')
        self.assertEqual(lines['collected'], 'True')
        # everything tracked is frozen, and gc.get_objects() still lists it
        self.assertEqual(lines['refrozen'], '0 0')


if __name__ == '__main__':
    harness.run_tests()
