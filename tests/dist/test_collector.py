"""The cyclic garbage collector as the engine finds it: on, seeing every object (those the start
made included, which the single file keeps out of later collections), collecting what the engine
makes, by itself and when asked, and once more as the interpreter finalises."""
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


class CollectorTest(harness.TestCase):

    def test_the_engine_finds_the_collector_as_usual(self):
        dist = disttest.probe_dist(COLLECTOR_PROBE)
        try:
            result = dist.run(['--mode', 'client_console'])
        finally:
            dist.close()
        self.assertEqual((result.status, result.err), (0, ''), result)
        lines = disttest.probe_lines(result.out)
        self.assertEqual(lines['enabled'], 'True')
        self.assertEqual(lines['listed'], 'True True True')
        self.assertEqual(lines['referrers'], 'True')
        self.assertEqual(lines['asked'], 'True 0')
        self.assertEqual(lines['before'], '10')
        self.assertEqual(lines['automatic'], '0 5000')
        # a cycle the engine left behind is collected before the interpreter ends
        self.assertTrue(result.out.endswith('engine returns\ncollected as the interpreter ends\n'), result)


if __name__ == '__main__':
    harness.run_tests()
