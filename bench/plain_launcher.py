# The launcher written as a plain Python 2 script: the same steps as core.run, in the same
# order, with the same tests and deletions. It is the baseline the benchmarks measure the
# native module against. Imported, it behaves like the module (run() is the entry); run as
# the main program, it starts the engine from its command line.
import os
import sys
from traceback import print_exc

try:
    from quendrillengine import pycompat
    use_pycompat = True
except:
    print "not using pycompat"
    use_pycompat = False

apptype = "quendrill"


def run(params=None):
    try:
        program_dir = os.path.abspath(os.path.dirname(sys.argv[0]))
        if use_pycompat:
            sys.path_hooks.insert(0, pycompat.compat)
            sys.path.insert(0, os.path.join(program_dir, "pycompat27.pyd"))

        if params is None:
            params = []
            if len(sys.argv) >= 2:
                params = sys.argv[1:]
        show_version = False
        get_infohash = False
        mode = None
        torrent = None
        for i in xrange(len(params)):
            if params[i] == "-v" or params[i] == "--version":
                show_version = True
                break
            if params[i] == "--mode" and i < len(params) - 1:
                mode = params[i + 1]
                del params[i + 1]
                del params[i]
                break
            if params[i] == "--get-infohash":
                if i >= len(params) - 1:
                    print >> sys.stderr, "missing path"
                    sys.exit(1)
                torrent = params[i + 1]
                del params[i + 1]
                del params[i]
                get_infohash = True
                break

        if show_version:
            from Quendrill.version import VERSION, VERSION_REV
            print "version:", VERSION, "revision:", VERSION_REV
            sys.exit(0)
        if get_infohash:
            import binascii
            from Quendrill.Core.TorrentDef import TorrentDef
            try:
                tdef = TorrentDef.load(torrent)
                print binascii.hexlify(tdef.get_infohash())
                sys.exit(0)
            except Exception, e:
                try:
                    msg = str(e)
                except:
                    msg = "unknown error"
                print >> sys.stderr, msg
                sys.exit(1)

        if mode is None:
            print "missing --mode parameter"
            sys.exit(1)
        if mode == "stream":
            from Quendrill.Tools.createlivestream import main
            main(apptype, params)
        elif mode == "node":
            from Quendrill.Tools.createnode import main
            main(apptype, params)
        elif mode == "create_multi_stream":
            from Quendrill.Tools.create_multi_torrent import main
            main(params)
        elif mode == "cnode":
            from Quendrill.Tools.createnode import main
            main(apptype, params, fake_client=True)
        elif mode == "client_console":
            from Quendrill.Plugin.EngineConsole import start
            start(apptype, program_dir)
        elif mode == "client_gtk":
            from Quendrill.Plugin.EngineGtk import start
            start(apptype, program_dir)
        elif mode == "client_wx":
            from Quendrill.Plugin.EngineWx import start
            start(apptype, program_dir)
        elif mode == "tracker":
            from Quendrill.Tools.createtracker import main
            main(apptype, params)
        else:
            print "unknown mode:", mode
            sys.exit(1)
    except Exception, e:
        print_exc()
        os._exit(1)


if __name__ == "__main__":
    run()
