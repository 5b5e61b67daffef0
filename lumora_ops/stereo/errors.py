"""The one error type of the stereo tool: a problem with the user's input or
options, reported in one line without a traceback."""


class StereoError(ValueError):
    """Bad input, options or files; the message is meant for the user as it stands."""
