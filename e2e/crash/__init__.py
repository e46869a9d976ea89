"""The crash explorer's engine: a run's system calls, as strace records
them, parsed into operations on a directory (trace), the directory those
operations replay to (ops), and the disk models that say which of them a
power cut may leave durable (models). The files and ACLs of a directory's
state are in files. The scenarios and their checks are crash_states_test.py's.
"""
