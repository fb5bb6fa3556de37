"""Makes the Wine prefix the Windows tests run in, under the build folder, afresh, and keeps its
Wine server running until `make_prefix.py --end` (each program would otherwise start one, which
takes seconds)."""
import os
import shutil
import signal
import subprocess
import sys
import time

import wintest


def processes_in_prefix():
    """The processes of this user that run in the test prefix: the Wine server, its services and
    any program left running."""
    found = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open('/proc/%s/environ' % entry, 'rb') as environ:
                variables = environ.read().split(b'\0')
        except (IOError, OSError):
            continue
        if ('WINEPREFIX=' + wintest.WINEPREFIX).encode() in variables:
            found.append(int(entry))
    return found


def end_prefix(server, env):
    """Ends the prefix's Wine server and everything running in the prefix. Once a program has
    imported from a module archive in lib, Wine 8's server no longer holds the lock on its lock
    file, and `wineserver --kill` then finds no server: what still runs in the prefix is ended by
    its process, and the end fails only when something outlives that."""
    subprocess.call([server, '--kill'], env=env)
    left = processes_in_prefix()
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    for _ in range(100):
        if not processes_in_prefix():
            return 0
        time.sleep(0.1)
    sys.stderr.write('still running in the prefix: %s\n' % ' '.join(map(str, processes_in_prefix())))
    return 1


def main():
    server = os.path.join(os.path.dirname(os.path.realpath(wintest.WINE)), 'wineserver')
    env = wintest.wine_env()
    if sys.argv[1:] == ['--end']:
        return end_prefix(server, env) if os.path.isdir(wintest.WINEPREFIX) else 0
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
