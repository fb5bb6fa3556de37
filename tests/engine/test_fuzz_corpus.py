"""Replays the fuzzer's regression inputs (corpus/) through TorrentDef."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import enginetest
import fuzz_torrentdef


class Corpus(unittest.TestCase):

    def test_every_corpus_input(self):
        module = enginetest.torrentdef_module()
        paths = fuzz_torrentdef.corpus_files(fuzz_torrentdef.DEFAULT_CORPUS)
        self.assertTrue(paths, 'the corpus folder %s is empty'
                        % fuzz_torrentdef.DEFAULT_CORPUS)
        problems = []
        for path in paths:
            f = open(path, 'rb')
            try:
                data = f.read()
            finally:
                f.close()
            problem = fuzz_torrentdef.check_input(module, data)
            if problem is not None:
                problems.append('%s: %s' % (os.path.basename(path), problem))
        self.assertEqual(problems, [])


if __name__ == '__main__':
    unittest.main()
