#!/usr/bin/python3
"""Trains the classifier on .cache/features/train.npz with a fixed seed and
writes the exported weights (for zq-model), the trained state and the parity
fixtures (a few held-out windows with PyTorch's logits for them).

The held-out set is not looked at here: the number of epochs and every
other setting are fixed in advance.
"""
import argparse
import os
import sys
import time

import numpy as np
import torch

import net

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, ".cache")


def spec_augment(x, gen):
    """Masks a random band of rows (time) and of columns (mel bands) per window."""
    b = x.shape[0]
    t0 = torch.randint(0, 96, (b, 1), generator=gen)
    tw = torch.randint(0, 12, (b, 1), generator=gen)
    f0 = torch.randint(0, 48, (b, 1), generator=gen)
    fw = torch.randint(0, 6, (b, 1), generator=gen)
    rows = torch.arange(96).unsqueeze(0)
    cols = torch.arange(48).unsqueeze(0)
    mask_t = ((rows >= t0) & (rows < t0 + tw)).unsqueeze(2)
    mask_f = ((cols >= f0) & (cols < f0 + fw)).unsqueeze(1)
    mean = x.mean(dim=(1, 2), keepdim=True)
    return torch.where(mask_t | mask_f, mean, x)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=20221005)
    parser.add_argument("--epochs", type=int, default=14)
    parser.add_argument("--batch", type=int, default=128)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--out", default=os.path.join(CACHE, "trained"))
    args = parser.parse_args()

    torch.manual_seed(args.seed)
    np.random.seed(args.seed)
    torch.set_num_threads(args.threads)
    torch.use_deterministic_algorithms(True)
    os.makedirs(args.out, exist_ok=True)

    data = np.load(os.path.join(CACHE, "features", "train.npz"))
    x = torch.from_numpy(data["x"].astype(np.float32))
    y = torch.from_numpy(data["y"].astype(np.int64))
    counts = torch.bincount(y, minlength=net.CLASSES).float()
    # Classes weigh equally in the loss whatever their window counts.
    weights = counts.sum() / (net.CLASSES * counts.clamp(min=1))
    print("training windows per class:", counts.long().tolist(), flush=True)

    model = net.Net()
    opt = torch.optim.AdamW(model.parameters(), lr=3e-3, weight_decay=1e-3)
    steps = args.epochs * ((len(y) + args.batch - 1) // args.batch)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=3e-3, total_steps=steps,
                                                pct_start=0.15)
    loss_fn = torch.nn.CrossEntropyLoss(weight=weights)
    gen = torch.Generator().manual_seed(args.seed)
    start = time.time()
    for epoch in range(args.epochs):
        model.train()
        order = torch.randperm(len(y), generator=gen)
        total, correct, loss_sum = 0, 0, 0.0
        for i in range(0, len(y), args.batch):
            idx = order[i: i + args.batch]
            xb = spec_augment(x[idx], gen)
            logits = model(xb)
            loss = loss_fn(logits, y[idx])
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            loss_sum += float(loss) * len(idx)
            total += len(idx)
            correct += int((logits.argmax(1) == y[idx]).sum())
        print("epoch %2d  loss %.4f  train acc %.4f  %.0f s" %
              (epoch + 1, loss_sum / total, correct / total, time.time() - start), flush=True)

    model.eval()
    torch.save(model.state_dict(), os.path.join(args.out, "net.pt"))
    net.write_weights(os.path.join(args.out, "weights.bin"), net.exported_tensors(model))
    with open(os.path.join(args.out, "training.txt"), "w") as f:
        f.write("windows %d\nepochs %d\nseed %d\nseconds %.0f\nthreads %d\n" %
                (len(y), args.epochs, args.seed, time.time() - start, args.threads))
    return 0


if __name__ == "__main__":
    sys.exit(main())
