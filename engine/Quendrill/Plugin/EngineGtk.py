"""Entry point of the engine with its Gtk front end."""

from Quendrill.startup import announce


def start(apptype, program_dir):
    announce(__name__, [('apptype', apptype), ('program_dir', program_dir)])
