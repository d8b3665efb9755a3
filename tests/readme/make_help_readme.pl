#!/usr/bin/env perl
# README.md shows what `make help` prints (the targets and their times, from
# scripts/make-help.tsv): the plain block after its ```sh block that runs
# `make help` must be that output, line for line.
#   make_help_readme.pl README CHECKOUT
use strict;
use warnings;

my ($readme, $root) = @ARGV;
die "usage: make_help_readme.pl README CHECKOUT\n" unless $readme && $root;
open my $fh, '<', $readme or die "$readme: $!\n";
my @lines = map { s/\r?\n$//r } <$fh>;

my ($at) = grep { $lines[$_] eq '```sh' && ($lines[$_ + 1] // '') eq 'make help' && ($lines[$_ + 2] // '') eq '```' }
  0 .. $#lines;
die "$readme: no ```sh block that runs `make help`\n" unless defined $at;
my $i = $at + 3;
++$i while $i < @lines && $lines[$i] =~ /^\s*$/;
die "$readme:", $i + 1, ": no plain ``` block after the `make help` example\n" unless ($lines[$i] // '') eq '```';
my @shown;
for (++$i; $i < @lines && $lines[$i] ne '```'; ++$i) { push @shown, $lines[$i] }

# The make of the test run must not pass its flags on to this one.
delete @ENV{qw(MAKEFLAGS MFLAGS MAKELEVEL MAKEOVERRIDES)};
my @printed = map { s/\n$//r } `make -s --no-print-directory -C '$root' help`;
die "make help failed (exit " . ($? >> 8) . ")\n" if $?;
die "make help printed nothing\n" unless @printed;

for my $k (0 .. ($#shown > $#printed ? $#shown : $#printed)) {
  my ($want, $got) = ($printed[$k], $shown[$k]);
  next if defined $want && defined $got && $want eq $got;
  printf "%s:%d: README's copy of `make help` differs from it at its line %d:\n  make help: %s\n  README:    %s\n",
    $readme, $at + 1, $k + 1, $want // '(no more lines)', $got // '(no more lines)';
  exit 1;
}
printf "README's copy of `make help` is its output (%d lines)\n", scalar @printed;
