#!/usr/bin/python3
"""Second training phase: continues from the model train.py kept, with a
low, decaying learning rate, hard labels, lighter mixup and more background.

Label smoothing and mixup in the first phase keep the network's
probabilities well below 1, so per-class thresholds high enough to hold the
false-alarm budget also cut recall. This phase sharpens the outputs; mixup on
a quarter of the batches and background drawn at four times an event class's
share keep confident false alarms on background down (hard labels alone gave
more of them on validation). SpecAugment stays. As in train.py, every epoch
is checkpointed (a stopped run resumes), the validation split alone chooses
the epoch kept (balanced accuracy over the eight classes), and the held-out
test split is not looked at.

Writes net.pt, weights.bin, training.txt (both phases) and history.json in
the output folder.
"""
import argparse
import hashlib
import os
import sys
import time

import numpy as np
import torch

import dataset
import net
import train

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, ".cache")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=20221006)
    parser.add_argument("--epochs", type=int, default=5)
    parser.add_argument("--samples-per-epoch", type=int, default=30000)
    parser.add_argument("--batch", type=int, default=128)
    parser.add_argument("--lr", type=float, default=3e-4)
    parser.add_argument("--mixup-share", type=float, default=0.25)
    parser.add_argument("--background-share", type=float, default=4.0)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--init", default=os.path.join(CACHE, "trained"))
    parser.add_argument("--out", default=os.path.join(CACHE, "finetuned"))
    args = parser.parse_args()

    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    torch.use_deterministic_algorithms(True)
    os.makedirs(args.out, exist_ok=True)

    data = np.load(dataset.feature_path("train", False))
    x = torch.from_numpy(data["x"])  # float16; converted per batch
    y = torch.from_numpy(data["y"].astype(np.int64))
    val = np.load(dataset.feature_path("val", False))
    val_x, val_y = val["x"], val["y"].astype(np.int64)
    counts = torch.bincount(y, minlength=net.CLASSES).float()
    share = torch.ones(net.CLASSES)
    share[0] = args.background_share
    sample_weight = (share / counts.clamp(min=1))[y]

    init_path = os.path.join(args.init, "net.pt")
    with open(init_path, "rb") as f:
        init_digest = hashlib.sha256(f.read()).hexdigest()
    model = net.Net()
    model.load_state_dict(torch.load(init_path))
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-3)
    steps_per_epoch = (args.samples_per_epoch + args.batch - 1) // args.batch
    sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, T_max=args.epochs * steps_per_epoch,
                                                       eta_min=args.lr / 50)
    gen = torch.Generator().manual_seed(args.seed)
    ckpt_path = os.path.join(args.out, "checkpoint.pt")
    # A checkpoint is only resumed when it continues the same starting model
    # with the same settings.
    settings = [init_digest, args.seed, args.epochs, args.samples_per_epoch, args.batch, args.lr,
                args.mixup_share, args.background_share]
    history, first_epoch = train.resume(ckpt_path, settings, model, opt, sched, gen)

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
            xb = train.spec_augment(x[idx].float(), gen)
            tb = torch.nn.functional.one_hot(y[idx], net.CLASSES).float()
            if args.mixup_share and mix_rng.random() < args.mixup_share:
                lam = float(mix_rng.beta(train.MIXUP_ALPHA, train.MIXUP_ALPHA))
                perm = torch.randperm(len(idx), generator=gen)
                xb = lam * xb + (1.0 - lam) * xb[perm]
                tb = lam * tb + (1.0 - lam) * tb[perm]
            loss = -(tb * torch.log_softmax(model(xb), dim=1)).sum(1).mean()
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            loss_sum += float(loss) * len(idx)
            total += len(idx)
        score = train.end_epoch(args.out, ckpt_path, settings, model, opt, sched, gen, history,
                                epoch, loss_sum / total, began, val_x, val_y)
        print("fine-tune epoch %2d  loss %.4f  val balanced acc %.4f  %.0f s" %
              (epoch + 1, loss_sum / total, score, time.time() - start), flush=True)

    best = train.keep_best(args.out, model, history)
    first = open(os.path.join(args.init, "training.txt")).read()
    with open(os.path.join(args.out, "training.txt"), "w") as f:
        f.write(first)
        f.write("finetune_epochs %d\nfinetune_chosen_epoch %d\nfinetune_lr %g\n"
                "finetune_seed %d\nfinetune_seconds %.0f\nfinetune_mixup_share %g\n"
                "finetune_background_share %g\n" %
                (args.epochs, best["epoch"], args.lr, args.seed,
                 sum(h["seconds"] for h in history), args.mixup_share,
                 args.background_share))
    print("chosen fine-tune epoch %d (val balanced accuracy %.4f)" %
          (best["epoch"], best["val_balanced_accuracy"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
