"""Makes the Wine prefix the Windows tests run in, under the build folder, afresh, and keeps its
Wine server running until `make_prefix.py --end` (each program would otherwise start one, which
takes seconds)."""
import os
import shutil
import subprocess
import sys

import wintest


def main():
    server = os.path.join(os.path.dirname(os.path.realpath(wintest.WINE)), 'wineserver')
    env = wintest.wine_env()
    if sys.argv[1:] == ['--end']:
        return subprocess.call([server, '--kill'], env=env) if os.path.isdir(wintest.WINEPREFIX) else 0
    if not (wintest.WINE and os.path.exists(wintest.WINE)):
        sys.stderr.write('skipped: no Wine (tools/install-windows-deps installs it)\n')
        return wintest.SKIP_STATUS
    if os.path.exists(wintest.WINEPREFIX):
        shutil.rmtree(wintest.WINEPREFIX)
    # The server and the services that the prefix starts outlive this script: their output
    # goes nowhere, so that the test run does not wait on them.
    devnull = open(os.devnull, 'r+')
    status = subprocess.call([wintest.WINE, 'wineboot', '--init'], env=env, stdin=devnull,
                             stdout=devnull, stderr=devnull)
    subprocess.call([server, '--wait'], env=env)
    if status == 0:
        subprocess.Popen([server, '--persistent'], env=env, stdin=devnull, stdout=devnull,
                         stderr=devnull, close_fds=True)
        status = subprocess.call([wintest.WINE, 'wineboot', '--init'], env=env, stdin=devnull,
                                 stdout=devnull, stderr=devnull)
    return status


if __name__ == '__main__':
    sys.exit(main())
