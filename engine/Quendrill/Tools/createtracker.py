"""Entry point of the engine mode that runs a tracker."""

from Quendrill.startup import announce


def main(apptype, params):
    announce(__name__, [('apptype', apptype), ('params', params)])
