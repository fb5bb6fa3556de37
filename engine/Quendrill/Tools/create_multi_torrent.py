"""Entry point of the engine mode that creates several streams at once."""

from Quendrill.startup import announce


def main(params):
    announce(__name__, [('params', params)])
