"""The classifier network and its export.

Input: one 96 x 48 log-mel window. The network first raises every value to
INPUT_FLOOR: a band that holds digital silence comes out of the front end as
log(2^-126), about -87, ninety units below the quietest real recording (whose
16-bit rounding noise alone lands near +3), and a window that is partly
silent would otherwise be unlike anything heard in training. It then subtracts the window's mean
(so the overall level does not matter), scales, halves both axes by
average pooling, and runs four 3 x 3 convolutions with ReLU and max pooling
between them (or a deeper or depthwise-separable stack of them: Net),
then takes the mean over frequency and the maximum over time
(or, for older models, the mean over both) and maps the channels to 8
logits. The exported graph (zq-model) is the same computation with batch
normalisation folded into the convolutions.
"""
import struct

import numpy as np
import torch
from torch import nn

INPUT_SCALE = 0.1  # log-mel values spread over tens of units
# Below the log-mel of 16-bit rounding noise in every band (about +3 to +6),
# so real recordings are untouched and digital silence reads as the
# quietest possible sound.
INPUT_FLOOR = 0.0
CHANNELS = (24, 48, 72, 96)
TIME_MAX = True
CLASSES = 8


class Net(nn.Module):
    """time_max: pool the last feature map by its mean over frequency and its
    maximum over time (a short sound such as a bang or a bark then counts as
    much as a long one) instead of its mean over both. separable: indices
    of layers that are depthwise-separable (a 3 x 3 convolution of each
    channel on its own, then a 1 x 1 convolution across channels, each with
    batch normalisation and ReLU). keep_size: indices of layers (not the
    first) with no max pooling before them, so that two convolutions work
    at one scale."""

    def __init__(self, channels=CHANNELS, time_max=TIME_MAX, input_floor=True, separable=(),
                 keep_size=()):
        super().__init__()
        c = channels
        self.time_max = time_max
        self.input_floor = input_floor
        self.separable = tuple(sorted(int(i) for i in separable))
        self.keep_size = tuple(sorted(int(i) for i in keep_size if int(i) > 0))
        if time_max:
            # Marks the pooling in the saved state, so load() rebuilds it.
            self.register_buffer("time_max_pooling", torch.ones(1))
        if input_floor:
            self.register_buffer("input_floor_value", torch.full((1,), INPUT_FLOOR))
        if self.keep_size:
            mask = torch.zeros(len(c))
            mask[list(self.keep_size)] = 1.0
            self.register_buffer("keep_size_mask", mask)
        self.convs = nn.ModuleList()
        self.bns = nn.ModuleList()
        self.dws = nn.ModuleDict()
        self.dwbns = nn.ModuleDict()
        for i in range(len(c)):
            cin = 1 if i == 0 else c[i - 1]
            if i in self.separable:
                self.dws[str(i)] = nn.Conv2d(cin, cin, 3, padding=1, groups=cin, bias=False)
                self.dwbns[str(i)] = nn.BatchNorm2d(cin)
                self.convs.append(nn.Conv2d(cin, c[i], 1, bias=False))
            else:
                self.convs.append(nn.Conv2d(cin, c[i], 3, padding=1, bias=False))
            self.bns.append(nn.BatchNorm2d(c[i]))
        self.fc = nn.Linear(c[-1], CLASSES)

    def forward(self, x):
        """x: [batch, 96, 48] log-mel windows; returns [batch, 8] logits."""
        x = x.unsqueeze(1)
        if self.input_floor:
            x = torch.clamp(x, min=INPUT_FLOOR)
        x = (x - x.mean(dim=(2, 3), keepdim=True)) * INPUT_SCALE
        x = nn.functional.avg_pool2d(x, 2)
        for i, (conv, bn) in enumerate(zip(self.convs, self.bns)):
            if i > 0 and i not in self.keep_size:
                x = nn.functional.max_pool2d(x, 2)
            if str(i) in self.dws:
                x = torch.relu(self.dwbns[str(i)](self.dws[str(i)](x)))
            x = torch.relu(bn(conv(x)))
        x = x.mean(dim=3).amax(dim=2) if self.time_max else x.mean(dim=(2, 3))
        return self.fc(x)

    def macs(self):
        """Multiply-accumulates of the convolutions and the dense layer for one window."""
        h, w, total = 48, 24, 0
        for i, conv in enumerate(self.convs):
            if i > 0 and i not in self.keep_size:
                h, w = h // 2, w // 2
            if str(i) in self.dws:
                total += h * w * 9 * conv.in_channels
            k = conv.kernel_size[0]
            total += h * w * k * k * conv.in_channels * conv.out_channels
        return total + self.fc.in_features * self.fc.out_features


def load(path):
    """The Net saved (state dict) at path, in evaluation mode; its widths and
    layer kinds are read from the saved tensors, so earlier, narrower models
    load too."""
    state = torch.load(path)
    channels, separable, i = [], [], 0
    while "convs.%d.weight" % i in state:
        channels.append(state["convs.%d.weight" % i].shape[0])
        if "dws.%d.weight" % i in state:
            separable.append(i)
        i += 1
    keep = []
    if "keep_size_mask" in state:
        keep = [k for k, v in enumerate(state["keep_size_mask"].tolist()) if v]
    model = Net(tuple(channels), time_max="time_max_pooling" in state,
                input_floor="input_floor_value" in state, separable=separable, keep_size=keep)
    model.load_state_dict(state)
    return model.eval()


def _fold(conv_weight, bn):
    """Folds batch normalisation into the preceding bias-free convolution."""
    scale = bn.weight / torch.sqrt(bn.running_var + bn.eps)
    w = conv_weight * scale.reshape(-1, *([1] * (conv_weight.dim() - 1)))
    b = bn.bias - bn.running_mean * scale
    return w, b


def exported_tensors(net):
    """Weights in TensorFlow Lite layouts, in graph order: input/floor [1]
    (the value the input is raised to) when the network has one, for each
    layer conv{i}/keep_size [1] when no pooling comes before it,
    conv{i}/depthwise [1,3,3,in] and conv{i}/depthwise_bias [in] when it is
    separable, conv{i}/filter [out,k,k,in] (k 3, or 1 after a depthwise
    stage) and conv{i}/bias [out], then
    dense/weights [8,C] and dense/bias [8], with global_pool/time_max [1]
    before them when the network pools by the maximum over time. The input
    scale is folded into the first filter."""
    net = net.eval()
    out = []
    if net.input_floor:
        out.append(("input/floor", torch.full((1,), INPUT_FLOOR)))
    with torch.no_grad():
        for i, (conv, bn) in enumerate(zip(net.convs, net.bns)):
            scale = INPUT_SCALE if i == 0 else 1.0
            if i in net.keep_size:
                out.append(("conv%d/keep_size" % i, torch.ones(1)))
            if str(i) in net.dws:
                dw, db = _fold(net.dws[str(i)].weight * scale, net.dwbns[str(i)])
                out.append(("conv%d/depthwise" % i, dw.permute(1, 2, 3, 0)))
                out.append(("conv%d/depthwise_bias" % i, db))
                scale = 1.0
            w, b = _fold(conv.weight * scale, bn)
            out.append(("conv%d/filter" % i, w.permute(0, 2, 3, 1)))
            out.append(("conv%d/bias" % i, b))
        if net.time_max:
            out.append(("global_pool/time_max", torch.ones(1)))
        out.append(("dense/weights", net.fc.weight))
        out.append(("dense/bias", net.fc.bias))
    return [(name, t.detach().contiguous().numpy().astype("<f4")) for name, t in out]


def read_weights(path):
    """Reads a file written by write_weights: [(name, float32 array)]."""
    with open(path, "rb") as f:
        raw = f.read()
    if raw[:4] != b"ZQW1":
        raise ValueError("%s: not a weights file" % path)
    (count,), pos = struct.unpack_from("<I", raw, 4), 8
    tensors = []
    for _ in range(count):
        (length,) = struct.unpack_from("<I", raw, pos)
        name = raw[pos + 4: pos + 4 + length].decode()
        pos += 4 + length
        (rank,) = struct.unpack_from("<I", raw, pos)
        dims = struct.unpack_from("<%di" % rank, raw, pos + 4)
        pos += 4 + 4 * rank
        size = int(np.prod(dims))
        values = np.frombuffer(raw, dtype="<f4", count=size, offset=pos).reshape(dims)
        pos += 4 * size
        tensors.append((name, values.astype(np.float32)))
    return tensors


def exported_forward(tensors, x):
    """The exported graph's computation on [batch, 96, 48] windows, from the
    tensors of exported_tensors (or read_weights): how the engine's network
    scores them, for models whose training state is gone."""
    t = {name: torch.from_numpy(np.ascontiguousarray(v)) for name, v in tensors}
    x = x.unsqueeze(1)
    if "input/floor" in t:
        x = torch.maximum(x, t["input/floor"].reshape(1, 1, 1, 1))
    x = x - x.mean(dim=(2, 3), keepdim=True)
    x = nn.functional.avg_pool2d(x, 2)
    i = 0
    while "conv%d/filter" % i in t:
        if i > 0 and "conv%d/keep_size" % i not in t:
            x = nn.functional.max_pool2d(x, 2)
        if "conv%d/depthwise" % i in t:
            dw = t["conv%d/depthwise" % i].permute(3, 0, 1, 2)
            x = torch.relu(nn.functional.conv2d(x, dw, t["conv%d/depthwise_bias" % i], padding=1,
                                                groups=dw.shape[0]))
        w = t["conv%d/filter" % i].permute(0, 3, 1, 2)
        x = torch.relu(nn.functional.conv2d(x, w, t["conv%d/bias" % i],
                                            padding=w.shape[2] // 2))
        i += 1
    x = x.mean(dim=3).amax(dim=2) if "global_pool/time_max" in t else x.mean(dim=(2, 3))
    return x @ t["dense/weights"].t() + t["dense/bias"]


def write_weights(path, tensors):
    """File read by zq-model: "ZQW1", uint32 count, then per tensor uint32
    name length, name bytes, uint32 rank, int32 dims, float32 values; all
    little-endian."""
    with open(path, "wb") as f:
        f.write(b"ZQW1")
        f.write(struct.pack("<I", len(tensors)))
        for name, values in tensors:
            raw = name.encode()
            f.write(struct.pack("<I", len(raw)))
            f.write(raw)
            f.write(struct.pack("<I", values.ndim))
            f.write(struct.pack("<%di" % values.ndim, *values.shape))
            f.write(np.ascontiguousarray(values, dtype="<f4").tobytes())
