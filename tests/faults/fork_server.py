"""Runs scripts in forked children of one interpreter, each as `python -S script args...` runs it.

Starting an interpreter costs far more than a run of the module, and the fault-injection test
makes thousands of runs. This server starts once (with the fault library preloaded), and for
every job forks a child that takes the job's environment, working folder, standard streams and
sys.argv, runs the script as __main__ and ends the way the interpreter's top level ends: 0 after
the last statement, the status of an uncaught SystemExit, or 1 after printing the traceback of
any other uncaught exception.

Protocol: for each job on standard input a line with the byte count of its body, then the body: a
dict in marshal format with the keys script, args, cwd, env, out, err (file names for the child's
standard output and error) and, optionally, checkpoint; for each job one line "done <status>" on
standard output, the status negative for a signal. A job with a checkpoint N stops at the N-th
counted call of the fault library, which then serves runs on copies of the server's standard input
and output until it ends (fault_injection.cpp), before the server answers "done".
"""
import marshal
import imp
import os
import signal
import sys
# Loaded once here rather than in every child: the scripts import it first thing, and module
# core imports it at load (its import statement still runs, and finds it loaded).
import traceback  # noqa: F401

CHILD_TIME_LIMIT = 60

# A job's script takes the place of this module as __main__; kept here, the module outlives that
# (2.6 empties the globals of a module object as it goes, even while its code runs).
SERVER_MODULE = sys.modules[__name__]


def exit_status(error):
    """The process status the interpreter's top level gives an uncaught SystemExit."""
    code = getattr(error, 'code', error)
    if code is None:
        return 0
    if isinstance(code, (int, long)):
        return int(code) & 0xff
    sys.stderr.write('%s\n' % (code,))
    return 1


def compiled(path, cache={}):
    """The code of a script, compiled once in the server: a child that compiled it would write to
    many pages it shares with the server, each write a copy."""
    if path not in cache:
        handle = open(path)
        try:
            cache[path] = compile(handle.read(), path, 'exec')
        finally:
            handle.close()
    return cache[path]


def run_script(path, code, args):
    sys.argv = [path] + list(args)
    sys.path[0] = os.path.dirname(path)
    main = imp.new_module('__main__')
    main.__file__ = path
    main.__builtins__ = sys.modules['__builtin__']
    sys.modules['__main__'] = main
    try:
        exec code in main.__dict__
    except SystemExit:
        return exit_status(sys.exc_info()[1])
    except:  # the top level takes everything
        kind, value, trace = sys.exc_info()
        sys.excepthook(kind, value, trace.tb_next)  # the traceback starts at the script
        return 1
    return 0


def flush_streams():
    for name in ('stdout', '__stdout__', 'stderr', '__stderr__'):
        stream = getattr(sys, name, None)
        if stream is not None:
            try:
                stream.flush()
            except Exception:
                pass


def child(job, code):
    signal.alarm(CHILD_TIME_LIMIT)
    if job.get('checkpoint'):
        os.environ['QUENDRILL_FAULT_CHECKPOINT'] = '%d %d %d %d' % (
            job['checkpoint'], os.dup(0), os.dup(1), CHILD_TIME_LIMIT)
    for name, value in job['env'].items():
        os.environ[name] = value
    os.chdir(job['cwd'])
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    for fd, name in ((1, job['out']), (2, job['err'])):
        target = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0644)
        os.dup2(target, fd)
        os.close(target)
    status = run_script(job['script'], code, job['args'])
    flush_streams()
    return status


def main():
    sys.stdout.flush()
    while True:
        size = sys.stdin.readline()
        if not size:
            break
        job = marshal.loads(sys.stdin.read(int(size)))
        code = compiled(job['script'])
        pid = os.fork()
        if pid == 0:
            try:
                status = child(job, code)
            except BaseException:
                import traceback
                traceback.print_exc()
                status = 125
            os._exit(status)
        _, status = os.waitpid(pid, 0)
        code = -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
        sys.stdout.write('done %d\n' % code)
        sys.stdout.flush()


if __name__ == '__main__':
    main()
