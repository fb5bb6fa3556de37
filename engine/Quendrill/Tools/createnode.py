"""Entry point of the engine's node mode, also run as a fake client."""

from Quendrill.startup import announce


def main(apptype, params, fake_client=False):
    announce(__name__, [('apptype', apptype), ('params', params),
                        ('fake_client', fake_client)])
