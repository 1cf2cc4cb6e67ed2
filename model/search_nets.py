#!/usr/bin/python3
"""The network families of the architecture search, by name: a wider version
of the bundled plain net, a deeper plain net (two convolutions per scale,
batch normalisation folded at export) and depthwise-separable
(MobileNet-style) stacks, a few widths each. Each entry is the keyword
arguments of net.Net; train.py --arch takes the name."""
import net


def _wide(m):
    return {"channels": tuple(int(c * m) for c in (24, 48, 72, 96))}


def _deep(m):
    c = [int(x * m) for x in (24, 24, 48, 48, 72, 72, 96, 96)]
    return {"channels": tuple(c), "keep_size": (1, 3, 5, 7)}


def _separable(m):
    # A plain first layer (one input channel), then separable layers, two
    # per scale.
    c = [int(x * m) for x in (32, 32, 64, 64, 128, 128, 256, 256)]
    return {"channels": tuple(c), "keep_size": (1, 3, 5, 7), "separable": (1, 2, 3, 4, 5, 6, 7)}


ARCHS = {"v7": {"channels": net.CHANNELS}}
for m in (1.5, 2.0):
    ARCHS["wide-%g" % m] = _wide(m)
for m in (0.75, 1.0, 1.25):
    ARCHS["deep-%g" % m] = _deep(m)
for m in (0.75, 1.0, 1.5):
    ARCHS["sep-%g" % m] = _separable(m)


def build(name):
    return net.Net(**ARCHS[name])


if __name__ == "__main__":
    for name in ARCHS:
        n = build(name)
        print("%-10s MACs %6.2f M  params %7d" % (name, n.macs() / 1e6,
                                                  sum(p.numel() for p in n.parameters())))
