"""Entry point of the engine mode that creates a live stream."""

from Quendrill.startup import announce


def main(apptype, params):
    announce(__name__, [('apptype', apptype), ('params', params)])
