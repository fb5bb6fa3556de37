"""The memory every start writes is populated before the start writes it: the interpreter's data and
arenas and the first MiB of the heap are resident as the engine starts. The engine still gets
memory and mappings as a plain process does: anonymous maps of an arena's size read zeros, a
failing map reports the system's reason, files map as they are, and the heap grows and shrinks
under large allocations."""
import os
import sys

import disttest
from disttest import harness

# The folder bundles no mmap module; the interpreter's own is the same build as the folder's.
MMAP_EXTENSION = os.path.join(disttest.PYTHON_PREFIX, 'lib', 'python%d.%d' % sys.version_info[:2],
                              'lib-dynload', 'mmap.so')

MEMORY_PROBE = dict(disttest.PROBE_ENGINE)
MEMORY_PROBE.update({
    'Quendrill/Plugin/EngineConsole.py': '''
        import errno, imp, os, re, sys, tempfile
        try:
            import mmap
        except ImportError:
            mmap = imp.load_dynamic('mmap', %r)

        def mappings():
            """(permissions, path, size, resident bytes) of each mapping of the process."""
            found = []
            for line in open('/proc/self/smaps'):
                fields = re.match(r'([0-9a-f]+)-([0-9a-f]+) (\\S+) \\S+ \\S+ \\S+\\s*(.*)$', line)
                if fields:
                    found.append([fields.group(3), fields.group(4),
                                  int(fields.group(2), 16) - int(fields.group(1), 16), 0])
                elif line.startswith('Rss:'):
                    found[-1][3] = int(line.split()[1]) * 1024
            return found

        def interpreter_data(path):
            """The writable mappings of the file that holds the interpreter, and the anonymous
            mapping right after the last of them (its .bss), each (size, resident bytes)."""
            found = []
            spaces = mappings()
            for i, (permissions, name, size, resident) in enumerate(spaces):
                if name == path and permissions.startswith('rw'):
                    found.append((size, resident))
                    after = spaces[i + 1] if i + 1 < len(spaces) else None
                    if after is not None and after[1] == '' and after[0].startswith('rw'):
                        found.append((after[2], after[3]))
            return found

        def interpreter_file():
            for _, name, _, _ in mappings():
                if os.path.basename(name).startswith('libpython'):
                    return name
            return os.readlink('/proc/self/exe')

        def error_of(call):
            try:
                call()
            except EnvironmentError as failure:
                return errno.errorcode.get(failure.errno, failure.errno)
            return 'none'

        def start(apptype, program_dir):
            data = interpreter_data(interpreter_file())
            print 'data', len(data) > 0, [(size, resident) for size, resident in data if resident < size]
            objects = [[index] for index in range(200000)]
            arenas = [space for space in mappings()
                      if space[0].startswith('rw') and space[1] == '' and space[2] == 256 << 10]
            print 'arenas', len(arenas) > 0, [resident for _, _, _, resident in arenas if resident < 256 << 10]
            heap = [resident for _, name, _, resident in mappings() if name == '[heap]']
            print 'heap', len(heap) == 1 and heap[0] >= 1 << 20

            anonymous = mmap.mmap(-1, 256 << 10)
            print 'anonymous', anonymous[:] == '\\0' * (256 << 10)
            anonymous[-5:] = 'tail.'
            print 'written', anonymous[-5:]
            print 'oversized', error_of(lambda: mmap.mmap(-1, 1 << 47))
            handle, path = tempfile.mkstemp()
            try:
                contents = ''.join(chr(value %% 251) for value in range(3 * mmap.PAGESIZE))
                os.write(handle, contents)
                mapped = mmap.mmap(handle, mmap.PAGESIZE, offset=mmap.PAGESIZE)
                print 'file', mapped[:] == contents[mmap.PAGESIZE:2 * mmap.PAGESIZE]
                mapped.close()
                print 'misaligned', error_of(lambda: mmap.mmap(handle, mmap.PAGESIZE, offset=mmap.PAGESIZE + 1))
            finally:
                os.close(handle)
                os.remove(path)
            blocks = [chr(65 + index %% 26) * ((index + 1) * 40000) for index in range(60)]
            del blocks[::2]
            print 'blocks', all(block == block[0] * len(block) for block in blocks), len(objects)
            sys.stdout.flush()
        ''' % MMAP_EXTENSION,
})


class StartMemoryTest(harness.TestCase):

    def test_what_a_start_writes_is_resident_and_memory_behaves_as_usual(self):
        lines, result = disttest.run_console_probe(self, disttest.probe_dist(MEMORY_PROBE))
        # every page of .data and .bss, of each arena and of the heap's first MiB
        self.assertEqual(lines['data'], 'True []', result.out)
        # A sanitizer's runtime, loaded first, brings its own allocator and its own mmap64, which
        # the dynamic loader binds before the program's. Python 2.6 takes its arenas from malloc,
        # which maps them itself, a page larger.
        if not disttest.SANITIZER_BUILD:
            if sys.version_info >= (2, 7):
                self.assertEqual(lines['arenas'], 'True []', result.out)
            self.assertEqual(lines['heap'], 'True', result.out)
        self.assertEqual(lines['anonymous'], 'True')
        self.assertEqual(lines['written'], 'tail.')
        self.assertEqual(lines['oversized'], 'ENOMEM')
        self.assertEqual(lines['file'], 'True')
        self.assertEqual(lines['misaligned'], 'EINVAL')
        self.assertEqual(lines['blocks'], 'True 200000')


if __name__ == '__main__':
    harness.run_tests()
