#!/usr/bin/python3
"""Trains the classifier on the training features with a fixed seed and
keeps the epoch that scores best on the validation features.

Each epoch draws a fixed number of windows with class-balanced sampling
(background twice the share of an event class: it is most of what a camera
hears), masks time and band stripes (SpecAugment), mixes pairs of windows
(mixup) and smooths the labels. After every epoch the state is checkpointed
under the output folder, so an interrupted run resumes where it stopped,
and the validation split is scored (balanced accuracy over the eight
classes). The held-out test split is not looked at here.

Writes net.pt (the chosen epoch), weights.bin, training.txt and history.json
in the output folder.
"""
import argparse
import json
import os
import sys
import time

import numpy as np
import torch

import dataset
import net

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, ".cache")
LABEL_SMOOTHING = 0.05
MIXUP_SHARE = 0.5
MIXUP_ALPHA = 0.4
BACKGROUND_SHARE = 2.0  # sampling weight of class 0 relative to an event class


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


def soft_targets(y, classes):
    t = torch.full((len(y), classes), LABEL_SMOOTHING / classes)
    t[torch.arange(len(y)), y] += 1.0 - LABEL_SMOOTHING
    return t


def balanced_accuracy(model, x, y):
    """Mean over classes of the share of windows whose argmax is right."""
    preds = []
    with torch.no_grad():
        for i in range(0, len(x), 1024):
            preds.append(model(torch.from_numpy(x[i: i + 1024].astype(np.float32))).argmax(1))
    pred = torch.cat(preds).numpy()
    recalls = [float(np.mean(pred[y == c] == c)) for c in range(net.CLASSES) if np.any(y == c)]
    return float(np.mean(recalls))


def resume(ckpt_path, settings, model, opt, sched, gen):
    """Restores model, optimiser, schedule and random states from the checkpoint
    at ckpt_path when it was saved with the same settings (a list that names the
    data and hyper-parameters). Returns (history, epochs done); ([], 0) when
    there is nothing to resume, and then nothing is changed."""
    if not os.path.exists(ckpt_path):
        return [], 0
    ckpt = torch.load(ckpt_path)
    if ckpt["settings"] != settings:
        return [], 0
    model.load_state_dict(ckpt["model"])
    opt.load_state_dict(ckpt["opt"])
    sched.load_state_dict(ckpt["sched"])
    gen.set_state(ckpt["gen"])
    torch.set_rng_state(ckpt["torch_rng"])
    print("resuming after epoch %d" % ckpt["epoch"], flush=True)
    return ckpt["history"], ckpt["epoch"]


def end_epoch(out, ckpt_path, settings, model, opt, sched, gen, history, epoch, loss, began,
              val_x, val_y):
    """Scores the epoch on the validation windows, appends it to history, keeps
    its weights as out/epochNN.pt and replaces the checkpoint atomically, so an
    interrupted run resumes after this epoch. Returns the validation score."""
    model.eval()
    score = balanced_accuracy(model, val_x, val_y)
    history.append({"epoch": epoch + 1, "loss": loss, "val_balanced_accuracy": score,
                    "seconds": time.time() - began})
    torch.save(model.state_dict(), os.path.join(out, "epoch%02d.pt" % (epoch + 1)))
    torch.save({"settings": settings, "model": model.state_dict(), "opt": opt.state_dict(),
                "sched": sched.state_dict(), "gen": gen.get_state(),
                "torch_rng": torch.get_rng_state(), "history": history, "epoch": epoch + 1},
               ckpt_path + ".tmp")
    os.replace(ckpt_path + ".tmp", ckpt_path)
    return score


def keep_best(out, model, history):
    """Loads the epoch with the best validation score (the later one on a tie)
    into model and writes out/net.pt, out/weights.bin and out/history.json.
    Returns that epoch's history entry."""
    best = max(history, key=lambda h: (h["val_balanced_accuracy"], h["epoch"]))
    model.load_state_dict(torch.load(os.path.join(out, "epoch%02d.pt" % best["epoch"])))
    model.eval()
    torch.save(model.state_dict(), os.path.join(out, "net.pt"))
    net.write_weights(os.path.join(out, "weights.bin"), net.exported_tensors(model))
    with open(os.path.join(out, "history.json"), "w") as f:
        json.dump(history, f, indent=1)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=20221005)
    parser.add_argument("--epochs", type=int, default=12)
    parser.add_argument("--samples-per-epoch", type=int, default=30000)
    parser.add_argument("--batch", type=int, default=128)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--permissive-only", action="store_true")
    parser.add_argument("--out", default="")
    args = parser.parse_args()
    out = args.out or os.path.join(CACHE, "trained-permissive" if args.permissive_only
                                   else "trained")

    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    torch.use_deterministic_algorithms(True)
    os.makedirs(out, exist_ok=True)

    data = np.load(dataset.feature_path("train", args.permissive_only))
    x = torch.from_numpy(data["x"])  # float16; converted per batch
    y = torch.from_numpy(data["y"].astype(np.int64))
    val = np.load(dataset.feature_path("val", args.permissive_only))
    val_x, val_y = val["x"], val["y"].astype(np.int64)
    counts = torch.bincount(y, minlength=net.CLASSES).float()
    print("training windows per class:", counts.long().tolist(), flush=True)
    share = torch.ones(net.CLASSES)
    share[0] = BACKGROUND_SHARE
    sample_weight = (share / counts.clamp(min=1))[y]

    model = net.Net()
    opt = torch.optim.AdamW(model.parameters(), lr=3e-3, weight_decay=1e-3)
    steps_per_epoch = (args.samples_per_epoch + args.batch - 1) // args.batch
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=3e-3,
                                                total_steps=args.epochs * steps_per_epoch,
                                                pct_start=0.15)
    gen = torch.Generator().manual_seed(args.seed)
    ckpt_path = os.path.join(out, "checkpoint.pt")
    digest_path = dataset.feature_path("train", args.permissive_only) + ".digest"
    digest = open(digest_path).read().strip() if os.path.exists(digest_path) else ""
    settings = [digest, args.seed, args.epochs, args.samples_per_epoch, args.batch]
    history, first_epoch = resume(ckpt_path, settings, model, opt, sched, gen)
    mix_rng = np.random.default_rng(args.seed + first_epoch)

    start = time.time() - sum(h["seconds"] for h in history)
    for epoch in range(first_epoch, args.epochs):
        began = time.time()
        model.train()
        order = torch.multinomial(sample_weight, args.samples_per_epoch, replacement=True,
                                  generator=gen)
        total, loss_sum = 0, 0.0
        for i in range(0, len(order), args.batch):
            idx = order[i: i + args.batch]
            xb = spec_augment(x[idx].float(), gen)
            tb = soft_targets(y[idx], net.CLASSES)
            if mix_rng.random() < MIXUP_SHARE:
                lam = float(mix_rng.beta(MIXUP_ALPHA, MIXUP_ALPHA))
                perm = torch.randperm(len(idx), generator=gen)
                xb = lam * xb + (1.0 - lam) * xb[perm]
                tb = lam * tb + (1.0 - lam) * tb[perm]
            logits = model(xb)
            loss = -(tb * torch.log_softmax(logits, dim=1)).sum(1).mean()
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            loss_sum += float(loss) * len(idx)
            total += len(idx)
        score = end_epoch(out, ckpt_path, settings, model, opt, sched, gen, history, epoch,
                          loss_sum / total, began, val_x, val_y)
        print("epoch %2d  loss %.4f  val balanced acc %.4f  %.0f s" %
              (epoch + 1, loss_sum / total, score, time.time() - start), flush=True)

    best = keep_best(out, model, history)
    with open(os.path.join(out, "training.txt"), "w") as f:
        f.write("windows %d\nepochs %d\nchosen_epoch %d\nsamples_per_epoch %d\nseed %d\n"
                "seconds %.0f\nthreads %d\n" %
                (len(y), args.epochs, best["epoch"], args.samples_per_epoch, args.seed,
                 sum(h["seconds"] for h in history), args.threads))
    print("chosen epoch %d (val balanced accuracy %.4f)" % (best["epoch"],
                                                         best["val_balanced_accuracy"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
